/*
 * Each prompt is printed, one line is read and trimmed, and an empty result is replaced by the
 * default. A failed write only sets a flag; read_line checks it before touching the input, so the
 * dialogue stops instead of waiting for an answer to a question that was not shown.
 */
#include "tidewright/src/setup/setup_console.hpp"

#include <istream>
#include <ostream>

#include <fmt/format.h>

#include "platform/text/unicode_space.hpp"

namespace tw {

void SetupConsole::print(std::string_view text) {
  out_ << text << std::flush;
  if (!out_) write_failed_ = true;
}

plat::Status SetupConsole::status() const {
  if (write_failed_) return plat::fail("Failed to write to standard output", plat::ErrorKind::Io);
  return {};
}

plat::Result<std::string> SetupConsole::read_line() {
  if (auto st = status(); !st) return plat::fail(st.error());
  std::string line;
  if (!std::getline(in_, line)) {
    // Only bad() is an error; getline also fails at plain end of input, which must still give the
    // default.
    if (in_.bad()) return plat::fail("Failed to read standard input", plat::ErrorKind::Io);
    return std::string();  // end of input: an empty answer
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return std::string(plat::trim_unicode_white_space(line));
}

plat::Result<std::string> SetupConsole::prompt_line(std::string_view label, std::string_view default_value) {
  print(fmt::format("{} [{}]: ", label, default_value));
  auto answer = read_line();
  if (!answer) return answer;
  if (answer->empty()) return std::string(default_value);
  return answer;
}

plat::Result<bool> SetupConsole::prompt_yes_no(std::string_view question, bool default_yes) {
  print(fmt::format("{} [{}]: ", question, default_yes ? "Y/n" : "y/N"));
  auto answer = read_line();
  if (!answer) return plat::fail(answer.error());
  if (answer->empty()) return default_yes;
  // Only the first byte decides: "Yes" is a yes, and "ok" is a no even when the default is yes.
  return (*answer)[0] == 'y' || (*answer)[0] == 'Y';
}

}  // namespace tw
