#include "tidewright/src/app/logging.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "platform/error/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/home.hpp"
#include "platform/text/shown_text.hpp"
#include "tidewright/src/config/paths.hpp"

namespace tw {

namespace {
// `%*` is the message as every sink shows it (`ShownMessage`).
constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %*";

// A message may quote what a peer sent (a hook call's event name, a server's error text): on every
// sink it is one line, its control characters escaped and its length cut, so that no peer can forge a
// line of the log or restyle the terminal.
class ShownMessage final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string shown = plat::shown_text(std::string_view(msg.payload.data(), msg.payload.size()));
    dest.append(shown.data(), shown.data() + shown.size());
  }
  std::unique_ptr<spdlog::custom_flag_formatter> clone() const override { return std::make_unique<ShownMessage>(); }
};

// The log file exists, readable and writable by the user alone (also when an earlier version made
// it readable by others).
plat::Status make_private_log_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return plat::fail(plat::errno_error(errno));
  const int changed = ::fchmod(fd, 0600);
  const int error = errno;
  ::close(fd);
  if (changed != 0) return plat::fail(plat::errno_error(error));
  return {};
}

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
    if (auto made = make_private_log_file(log_file); !made) {
      return plat::fail(plat::Error("Failed to open log file", made.error()));
    }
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
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<ShownMessage>('*').set_pattern(kPattern);
  logger->set_formatter(std::move(formatter));
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  spdlog::set_default_logger(logger);
  if (to_file) spdlog::info("Logging to {}", plat::path_text(std::filesystem::absolute(log_file)));
  return {};
}

}  // namespace tw
