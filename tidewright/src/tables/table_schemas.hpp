#pragma once
// Finding a table's schema by its topic, and its CREATE TABLE text.

#include <string>
#include <string_view>

#include "platform/arrow/schema.hpp"

namespace tw {

// The schema of the table named `topic` (exact match), or null when no table has that name.
plat::arrow::SchemaPtr schema_for_topic(std::string_view topic);

// "CREATE TABLE <name> (\n    <column> <SQL type>,\n ...\n);"
std::string render_create_table(std::string_view sql_name, const plat::arrow::Schema& schema);

}  // namespace tw
