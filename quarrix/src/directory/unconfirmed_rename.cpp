/*
 * Prints one warning line to stderr with the path and the error as text; it returns nothing, so
 * the caller's own result is unaffected.
 */
#include "quarrix/src/directory/unconfirmed_rename.hpp"

#include <cstdio>

#include "quarrix/src/error/diagnostic_form.hpp"
#include "quarrix/src/error/io_error.hpp"

namespace quarrix {

// sync_error is an errno value passed in.
void warn_unconfirmed_rename(const std::filesystem::path& path, int sync_error) {
  std::fprintf(stderr,
               "quarrix: warning: %s was written, but the folder sync after its rename failed (%s) and the "
               "rename could not be undone: its durability is unconfirmed\n",
               path_diagnostic(path).c_str(), IoError::from_errno(sync_error).text().c_str());
}

}  // namespace quarrix
