#include "tidewright/src/app/run_cli.hpp"

#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include <spdlog/spdlog.h>

#include "tidewright/src/app/cleanup.hpp"
#include "tidewright/src/app/cli.hpp"
#include "tidewright/src/app/logging.hpp"
#include "tidewright/src/app/reports.hpp"
#include "tidewright/src/app/token_check.hpp"
#include "tidewright/src/config/config.hpp"

namespace tw {

namespace {

[[noreturn]] void stop(const std::string& message, int status) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(status);
}

plat::Error not_built(const char* command, const char* what) {
  return plat::Error(std::string("The '") + command + "' command is not available yet: " + what +
                         " is not part of this build",
                     plat::ErrorKind::Unsupported);
}

bool needs_tokens(const Commands& c) {
  return std::holds_alternative<StartCommand>(c) || std::holds_alternative<BackfillCommand>(c) ||
         std::holds_alternative<WatchCommand>(c);
}

}  // namespace

asio::awaitable<plat::Status> run_cli(int argc, char** argv) {
  // 1. The TLS implementation's crypto provider, before anything opens a connection.
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
    stop("Failed to install the TLS crypto provider", 1);
  }

  // 2. The command line; help and refused lines end the process here.
  const Cli cli = Cli::parse(argc, argv);

  // 3. Logging; the log file only for the long-running commands.
  const bool to_file = std::holds_alternative<StartCommand>(cli.command) ||
                       std::holds_alternative<WatchCommand>(cli.command);
  if (auto st = setup_logging(to_file); !st) stop(st.error().chain(), 1);

  // 4. Commands that need no configuration.
  if (const auto* setup = std::get_if<SetupCommand>(&cli.command)) {
    (void)setup;
    co_return plat::fail(not_built("setup", "account setup"));
  }
  if (const auto* cleanup = std::get_if<CleanupCommand>(&cli.command)) {
    co_return run_cleanup(cleanup->all);
  }

  // 5. The configuration.
  auto config = cli.config ? Config::load(*cli.config) : Config::load_default();
  if (!config) co_return plat::fail(config.error());

  // 6. The ingestion-token check.
  if (needs_tokens(cli.command) && config->server.auth_token.empty() && !cli.dry_run &&
      !ingestion_tokens_configured()) {
    std::fputs(kMissingTokenGuidance, stderr);
    std::fflush(stderr);
    std::exit(1);
  }

  // 7. The sender choice shows only in the dry-run line for now.
  if (cli.dry_run) spdlog::info("Dry run mode \u2014 data will be parsed but not sent to Vesperline");

  // 8. The command.
  co_return std::visit(
      [&](const auto& command) -> plat::Status {
        using C = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<C, StatusCommand>) {
          return print_status_report(*config);
        } else if constexpr (std::is_same_v<C, StartCommand>) {
          return plat::fail(not_built("start", "streaming to the server"));
        } else if constexpr (std::is_same_v<C, BackfillCommand>) {
          return plat::fail(not_built("backfill", "the backfill"));
        } else if constexpr (std::is_same_v<C, WatchCommand>) {
          return plat::fail(not_built("watch", "the file watcher"));
        } else if constexpr (std::is_same_v<C, ProvisionCommand>) {
          return plat::fail(not_built("provision", "provisioning"));
        } else if constexpr (std::is_same_v<C, InstallCommand>) {
          return plat::fail(not_built("install", "the hook installer"));
        } else if constexpr (std::is_same_v<C, UninstallCommand>) {
          return plat::fail(not_built("uninstall", "the hook installer"));
        } else if constexpr (std::is_same_v<C, ExportCommand>) {
          return plat::fail(not_built("export", "the Parquet export"));
        } else {
          return {};
        }
      },
      cli.command);
}

}  // namespace tw
