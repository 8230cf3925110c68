/*
 * Decides whether indexes searched together can share one result schema, by comparing each index
 * with index 0 and stopping at the first that differs. Arrow fields must match position by
 * position, while metadata is compared as a map, so the order of its keys does not matter. Engine
 * schemas, when the caller passes them, are compared before the Arrow ones.
 */
#include "quarrix-extension/quarrix-client/src/multi_index/schema_agreement.hpp"

#include <map>

#include "quarrix/src/schema/schema.hpp"

namespace quarrix::client {
namespace {

// Equal as maps: same size, every key of one present in the other with the same value (for the
// later of repeated keys, as a map built from the list would hold).
bool metadata_maps_equal(const plat::arrow::KeyValueMetadata& a, const plat::arrow::KeyValueMetadata& b) {
  const auto as_map = [](const plat::arrow::KeyValueMetadata& list) {
    std::map<std::string, std::string> m;
    for (const auto& [k, v] : list) m[k] = v;
    return m;
  };
  return as_map(a) == as_map(b);
}

}  // namespace

bool arrow_schemas_agree(const plat::arrow::SchemaPtr& a, const plat::arrow::SchemaPtr& b) {
  if (a == b) return true;
  // Two null schemas already agreed above, so this catches exactly one null before anything is
  // dereferenced.
  if (!a || !b) return false;
  if (a->num_fields() != b->num_fields()) return false;
  for (std::size_t i = 0; i < a->num_fields(); ++i) {
    const auto& fa = a->field(i);
    const auto& fb = b->field(i);
    if (fa.name() != fb.name() || fa.nullable() != fb.nullable() || !fa.type()->equals(*fb.type()) ||
        !metadata_maps_equal(fa.metadata(), fb.metadata())) {
      return false;
    }
  }
  return metadata_maps_equal(a->metadata(), b->metadata());
}

std::string schema_mismatch_message(const std::filesystem::path& first, const std::filesystem::path& other) {
  return "schema mismatch between indexes: " + first.string() + " vs " + other.string();
}

Status check_schema_agreement(const std::vector<std::filesystem::path>& paths,
                              const std::vector<plat::arrow::SchemaPtr>& arrow,
                              const std::vector<const quarrix::Schema*>& engine, const std::string& empty_message) {
  if (arrow.empty()) return fail(QuarrixError::invalid_argument(empty_message));
  for (std::size_t i = 1; i < arrow.size(); ++i) {
    bool agree = true;
    // An empty `engine` skips this step. Otherwise it must have an entry for each index, as must
    // `paths`, since all are read with the same `i`. Indexes sharing one Schema object skip the
    // deep comparison.
    if (!engine.empty() && engine[0] != engine[i]) agree = *engine[0] == *engine[i];
    agree = agree && arrow_schemas_agree(arrow[0], arrow[i]);
    if (!agree) return fail(QuarrixError::invalid_argument(schema_mismatch_message(paths[0], paths[i])));
  }
  return {};
}

}  // namespace quarrix::client
