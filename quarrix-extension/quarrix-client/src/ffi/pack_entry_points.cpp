// Packing one segment of an on-disk index into a bundle file.

#include <cstdint>
#include <filesystem>
#include <string>

#include "quarrix-extension/quarrix-client/include/quarrix_client.h"
#include "quarrix-extension/quarrix-client/src/ffi/c_args.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/cache_control.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/entry_guard.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/entry_try.hpp"
#include "quarrix-extension/quarrix-client/src/segment_packer/segment_packer.hpp"

namespace quarrix::client {
namespace {

// Finds the segment by id among the index's metas, packs it into the output file, then evicts that
// path from the cache. The steps depend on each other in this order, and a failure in one skips
// the rest.
int32_t pack_segment_entry(const char* index_path, const char* segment_id, const char* output_path) {
  return run_entry<int32_t>(-1, [&]() -> ClientResult<int32_t> {
    auto index = cstr_arg_to_str(index_path);
    QX_TRY(index);
    auto id = cstr_arg_to_str(segment_id);
    QX_TRY(id);
    auto output = cstr_arg_to_str(output_path);
    QX_TRY(output);
    const std::filesystem::path folder{std::string(*index)};
    // Read from the folder on each call, so the lookup works on the metas stored there and not on
    // a cached reader.
    auto metas = list_segment_metas(folder);
    if (!metas) return client_fail(IndexClientError::io(metas.error().text()));
    // The result is empty when no meta has this id; it must be tested before it is dereferenced
    // for packing.
    const auto segment = find_segment_by_simple_id(*metas, *id);
    if (!segment) {
      // Gets its own kind, so the text starts with "index not found: " and differs from the "io: "
      // of a failed read or write.
      return client_fail(IndexClientError::index_not_found("segment '" + std::string(*id) + "' not found in index"));
    }
    auto packed = pack_segment(folder, *segment, std::filesystem::path{std::string(*output)});
    if (!packed) return client_fail(IndexClientError::io(packed.error().text()));
    // A bundle opened earlier at this path is stale now.
    evict_cached_index(*output);
    return 0;
  });
}

}  // namespace
}  // namespace quarrix::client

extern "C" int32_t quarrix_pack_segment(const char* index_path, const char* segment_id, const char* output_path) {
  return quarrix::client::pack_segment_entry(index_path, segment_id, output_path);
}
