/*
 * Derives the export's file names from the table lists, so that writing an export and recognising
 * its files rest on one source. A table added to the topics or to the analytical list is picked up
 * by each function here.
 */
#include "tidewright/src/export/export_names.hpp"

#include <algorithm>

#include "tidewright/src/export/export_manifest.hpp"
#include "tidewright/src/export/materialize_analytics.hpp"
#include "tidewright/src/tables/table_catalog.hpp"

namespace tw {

std::vector<std::string> export_tables(bool with_analytics) {
  std::vector<std::string> tables;
  for (std::string_view topic : TABLE_TOPICS) tables.push_back(sql_table_name(topic));
  if (with_analytics) tables.insert(tables.end(), kAnalyticsOutputTables.begin(), kAnalyticsOutputTables.end());
  return tables;
}

std::string table_file_name(std::string_view table) { return std::string(table) + ".parquet"; }

std::vector<std::string> export_file_names(bool with_analytics) {
  std::vector<std::string> names{std::string(kManifestFileName)};
  for (const auto& table : export_tables(with_analytics)) names.push_back(table_file_name(table));
  return names;
}

// The list is built once, on first use, and includes the analytical tables, so their files are
// recognised even when the current export leaves them out. The comparison is exact, including
// case.
bool is_export_file_name(std::string_view name) {
  static const std::vector<std::string> names = export_file_names(true);
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace tw
