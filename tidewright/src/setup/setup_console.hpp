#pragma once
// The dialogue's console: prompts read one line each from the input, everything else is printed to
// the output. A failed read or write is remembered and ends the dialogue at its next check.

#include <iosfwd>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace tw {

class SetupConsole {
 public:
  SetupConsole(std::istream& in, std::ostream& out) : in_(in), out_(out) {}

  // Writes and flushes.
  void print(std::string_view text);

  // "{label} [{default}]: ", then the stripped answer, or the default for an empty one (end of
  // input counts as empty).
  plat::Result<std::string> prompt_line(std::string_view label, std::string_view default_value);

  // "{question} [Y/n]: " or "[y/N]: "; empty gives the default, else yes when the answer begins with "y".
  plat::Result<bool> prompt_yes_no(std::string_view question, bool default_yes);

  // The write failure, if any happened so far.
  plat::Status status() const;

  std::ostream& out() { return out_; }

 private:
  plat::Result<std::string> read_line();
  std::istream& in_;
  std::ostream& out_;
  bool write_failed_ = false;
};

}  // namespace tw
