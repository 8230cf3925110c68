#pragma once
// Whether the indexes of one set give results of one shape: Arrow result schemas compared field by
// field (name, type, nullability, metadata) and by schema metadata as a map; in top-hit searches the
// engine schemas too.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/arrow/schema.hpp"
#include "quarrix/src/error/quarrix_error.hpp"

namespace quarrix {
class Schema;
}

namespace quarrix::client {

bool arrow_schemas_agree(const plat::arrow::SchemaPtr& a, const plat::arrow::SchemaPtr& b);

// The first index whose schemas disagree with index 0's, as InvalidArgument "schema mismatch between
// indexes: {} vs {}" (path 0, path i); `engine` may be empty (Arrow schemas only) or hold one engine
// schema per index. No index at all is InvalidArgument `empty_message`.
Status check_schema_agreement(const std::vector<std::filesystem::path>& paths,
                              const std::vector<plat::arrow::SchemaPtr>& arrow,
                              const std::vector<const quarrix::Schema*>& engine, const std::string& empty_message);

// The message of a disagreement between index 0 and index i.
std::string schema_mismatch_message(const std::filesystem::path& first, const std::filesystem::path& other);

}  // namespace quarrix::client
