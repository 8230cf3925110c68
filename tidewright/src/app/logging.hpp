#pragma once
#include "platform/error/error.hpp"

namespace tw {

// Installs the process-wide logger at level info: standard output, plus the log file
// ~/.tidewright/logs/tidewright.log (appended, no colour, readable by the user alone) when `to_file`
// is set. Console colour is off when NO_COLOR is set to a non-empty value. Every sink writes a
// message as one line, its control characters escaped and its length cut (`plat::shown_text`). An
// error when the log file cannot be opened.
plat::Status setup_logging(bool to_file);

}  // namespace tw
