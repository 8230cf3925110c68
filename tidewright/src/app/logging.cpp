#include "tidewright/src/app/logging.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "platform/fs/files.hpp"
#include "platform/fs/home.hpp"
#include "tidewright/src/config/paths.hpp"

namespace tw {

namespace {
constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v";

bool console_colour() {
  const char* no_colour = std::getenv("NO_COLOR");
  return no_colour == nullptr || *no_colour == '\0';
}
}  // namespace

plat::Status setup_logging(bool to_file) {
  std::vector<spdlog::sink_ptr> sinks;
  auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(
      console_colour() ? spdlog::color_mode::always : spdlog::color_mode::never);
  sinks.push_back(console);
  std::filesystem::path log_file;
  if (to_file) {
    (void)plat::create_dirs(log_dir());
    log_file = log_dir() / "tidewright.log";
    try {
      sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_file.string(), false));
    } catch (const spdlog::spdlog_ex& e) {
      return plat::fail(plat::Error("Failed to open log file", plat::Error(e.what(), plat::ErrorKind::Io)));
    }
  }
  auto logger = std::make_shared<spdlog::logger>("tidewright", sinks.begin(), sinks.end());
  if (to_file) {
    // A log file that cannot be written (a full disk) is said once; every later line would fail the
    // same way. Lines still reach the console, and the file again once it takes them.
    auto reported = std::make_shared<std::atomic<bool>>(false);
    logger->set_error_handler([path = plat::path_text(log_file), reported](const std::string& why) {
      if (reported->exchange(true)) return;
      std::fprintf(stderr, "Could not write to the log file %s: %s; later failures are not reported\n", path.c_str(),
                   why.c_str());
    });
  }
  logger->set_pattern(kPattern, spdlog::pattern_time_type::utc);
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  spdlog::set_default_logger(logger);
  if (to_file) spdlog::info("Logging to {}", plat::path_text(std::filesystem::absolute(log_file)));
  return {};
}

}  // namespace tw
