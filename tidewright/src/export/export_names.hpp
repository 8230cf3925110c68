#pragma once
// The names an export writes in its output folder: "<table>.parquet" of each session table and of
// each analytical table, and manifest.json. No other entry of the output folder is ever the
// export's to change.

#include <string>
#include <string_view>
#include <vector>

namespace tw {

// The tables whose files an export may write: the session tables, then, `with_analytics`, the
// analytical ones.
std::vector<std::string> export_tables(bool with_analytics);

// "<table>.parquet".
std::string table_file_name(std::string_view table);

// The file names an export may write: manifest.json, then the file of each of export_tables.
std::vector<std::string> export_file_names(bool with_analytics);

// Whether `name` is one of the file names any export writes.
bool is_export_file_name(std::string_view name);

}  // namespace tw
