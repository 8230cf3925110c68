#pragma once
// The SQL script that turns an export directory's base tables into the analytical tables: it
// enriches the base tables (user, team and organisation columns; session counts filled in from
// the messages and tool calls), adds a price table and a user directory, derives the per-session
// gaps, tool phases and quality scores, and writes everything back as Parquet into the directory.

#include <string>
#include <string_view>

namespace tw {

// The script for the directory `dir` (its text as given); every file it names is `dir` + "/" + the
// file name, inside a single-quoted SQL literal.
std::string analytics_script(std::string_view dir);

}  // namespace tw
