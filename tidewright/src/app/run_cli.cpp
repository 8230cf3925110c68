#include "tidewright/src/app/run_cli.hpp"

#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "tidewright/src/app/cleanup.hpp"
#include "tidewright/src/app/cli.hpp"
#include "tidewright/src/app/logging.hpp"
#include "tidewright/src/app/reports.hpp"
#include "tidewright/src/app/token_check.hpp"
#include "tidewright/src/app/run_pipeline.hpp"
#include "tidewright/src/app/sender_choice.hpp"
#include "tidewright/src/config/config.hpp"
#include "tidewright/src/hooks/claude_version.hpp"
#include "tidewright/src/hooks/installer.hpp"
#include "platform/term/colour.hpp"
#include "platform/text/shown_text.hpp"
#include "tidewright/src/export/export_folder.hpp"
#include "tidewright/src/export/export_manifest.hpp"
#include "tidewright/src/export/materialize_analytics.hpp"
#include "tidewright/src/ingestion/backfill.hpp"
#include "tidewright/src/ingestion/parquet/parquet_sender.hpp"
#include "tidewright/src/provision/run_provision.hpp"
#include "tidewright/src/setup/run_setup.hpp"

namespace tw {

namespace {

[[noreturn]] void stop(const std::string& message, int status) {
  std::fprintf(stderr, "%s\n", plat::shown_lines(message).c_str());
  std::exit(status);
}

// Reads every source from its start, as complete files, into one Parquet file per table, then the
// manifest and the analytical tables, all in a run folder of the export's own whose files take their
// places in the output folder only when every step has succeeded. Nothing goes to the server and the
// stored offsets stay as they are. A failed step names itself; the earlier export stays whole.
asio::awaitable<plat::Status> run_export(const ExportCommand& command, const Config& config) {
  print_export_banner(command.output);
  const std::filesystem::path dir(command.output);
  auto folder = ExportFolder::begin(dir, !command.skip_analytics);
  if (!folder) co_return plat::fail(folder.error());
  const auto failed_step = [&](std::string_view step, const plat::Error& cause) {
    return plat::fail(plat::Error(
        fmt::format("Export failed {}; {} is as it was before this export", step, folder->output().string()), cause,
        cause.kind()));
  };

  auto sender = std::make_shared<ParquetSender>(folder->staging(), folder->output());
  plat::Result<BackfillStats> stats = plat::fail("not run");
  {
    // The backfill closes the sink after every source topic; the files stay open through those
    // closes, as every source may add rows to the same tables (Codex sessions to the conversations).
    Backfiller backfiller(config, sender, false, plat::FinalLine::Take);
    stats = co_await run_backfill(backfiller, std::nullopt, true);
  }
  if (!stats) co_return failed_step("while reading the sources", stats.error());
  sender->finish();
  const std::vector<std::string> failed = sender->failed_tables();
  print_export_summary(*stats, failed.empty());
  for (const auto& table : failed) out(fmt::format("  {} Failed to write {}.parquet\n", plat::term::cross(), table));
  if (!failed.empty()) {
    out("\n");
    co_return failed_step("while writing the tables",
                          plat::Error(fmt::format("{} of the tables could not be written ({})", failed.size(),
                                                  fmt::join(failed, ", "))));
  }

  auto tables = write_export_manifest(folder->staging(), {}, folder->output());
  if (!tables) co_return failed_step("while writing the manifest", tables.error());
  print_manifest_line(dir / "manifest.json", *tables);
  if (!command.skip_analytics) {
    print_materializing_line();
    auto analytics = materialize_analytics(folder->staging(), dir);
    print_analytics_outcome(analytics);
    // No duckdb program, or no rows for a table the analytics need: the export is whole without them.
    if (!analytics && analytics.error().kind() != plat::ErrorKind::NotFound) {
      out("\n");
      co_return failed_step("in the analytical step", analytics.error());
    }
  }
  if (auto committed = folder->commit(); !committed) {
    out("\n");
    if (!folder->finished_by_next_run()) co_return failed_step("while putting the new files in place", committed.error());
    co_return plat::fail(plat::Error(fmt::format("Export failed while putting the new files in place; the next "
                                                 "export into {} finishes putting them in place",
                                                 folder->output().string()),
                                     committed.error(), committed.error().kind()));
  }
  out("\n");
  co_return plat::Status{};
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
    co_return run_setup(setup->insecure);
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

  // 7. The batch sender.
  SharedSender sender;
  if (cli.dry_run) spdlog::info("Dry run mode \u2014 data will be parsed but not sent to Vesperline");
  if (needs_tokens(cli.command) && !cli.dry_run) {
    auto writer = make_flight_writer(*config);
    if (!writer) co_return plat::fail(writer.error());
    sender = std::move(*writer);
  } else {
    sender = std::make_shared<DryRunSender>();
  }
  // Records of a dry run reach no server: the offsets that later runs resume from stay as they are.
  const bool persist_state = !cli.dry_run;

  // 8. The command.
  if (std::holds_alternative<StartCommand>(cli.command)) {
    spdlog::info("=== tidewright start ===");
    spdlog::info("Step 1/2: Backfilling historical data from ~/.claude/...");
    Backfiller backfiller(*config, sender, persist_state);
    auto stats = co_await run_backfill(backfiller, std::nullopt, false);
    if (stats && stats->failed()) {
      // The watcher goes on from the offsets that the backfill could store.
      spdlog::warn("Backfill incomplete: {} records, {} batches, {:.1f}s, {} MB", stats->records, stats->batches,
                   stats->elapsed_secs, megabytes(stats->bytes));
    } else if (stats) {
      spdlog::info("Backfill complete: {} records, {} batches, {:.1f}s, {} MB", stats->records, stats->batches,
                   stats->elapsed_secs, megabytes(stats->bytes));
    } else {
      spdlog::error("Backfill failed: {}", stats.error().message());
    }
    spdlog::info("Step 2/2: Starting file watcher and hook collector...");
    co_return co_await run_pipeline(*config, sender, persist_state);
  }
  if (const auto* backfill = std::get_if<BackfillCommand>(&cli.command)) {
    print_backfill_banner(backfill->force, *config);
    Backfiller backfiller(*config, sender, persist_state);
    auto stats = co_await run_backfill(backfiller, backfill->topic, backfill->force);
    if (!stats) co_return plat::fail(stats.error());
    print_backfill_report(*stats);
    if (!stats->undelivered_topics.empty()) {
      co_return plat::fail(plat::Error(fmt::format("The server did not confirm the records of {}; run the backfill "
                                                   "again to send them",
                                                   fmt::join(stats->undelivered_topics, ", ")),
                                       plat::ErrorKind::Network));
    }
    if (stats->state_not_saved) {
      co_return plat::fail(plat::Error("Failed to save state: " + *stats->state_not_saved, plat::ErrorKind::Io));
    }
    co_return plat::Status{};
  }
  if (std::holds_alternative<WatchCommand>(cli.command)) {
    spdlog::info("Starting file watcher and hook collector...");
    co_return co_await run_pipeline(*config, sender, persist_state);
  }
  if (std::holds_alternative<InstallCommand>(cli.command)) {
    // An older Claude Code ignores the whole settings file once it holds hooks of type "http".
    const auto claude = find_claude_version();
    if (auto st = check_http_hook_support(claude); !st) co_return st;
    if (!claude) spdlog::info("{}", unknown_claude_version_notice());
    if (auto st = install_hooks(config->collector.hooks_port); !st) co_return st;
    spdlog::info("Hooks installed in ~/.claude/settings.json (port {})", config->collector.hooks_port);
    co_return plat::Status{};
  }
  if (std::holds_alternative<UninstallCommand>(cli.command)) {
    if (auto st = uninstall_hooks(config->collector.hooks_port); !st) co_return st;
    spdlog::info("Hooks removed from ~/.claude/settings.json");
    co_return plat::Status{};
  }
  if (std::holds_alternative<StatusCommand>(cli.command)) co_return print_status_report(*config);
  if (const auto* provision = std::get_if<ProvisionCommand>(&cli.command)) {
    spdlog::info("=== Provisioning (admin operation) ===");
    spdlog::info("Connecting to Vesperline PGWire...");
    auto report = run_provision(provision->connection_string, provision->polytarn, provision->skip_polytarn);
    if (!report) co_return plat::fail(report.error());
    print_provision_report(*report);
    co_return provision_outcome(*report);
  }
  co_return co_await run_export(std::get<ExportCommand>(cli.command), *config);
}

}  // namespace tw
