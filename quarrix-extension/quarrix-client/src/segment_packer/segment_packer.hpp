#pragma once
// Bundles made from index folders: one segment of an on-disk index with a meta.json of its own
// (`pack_segment`), every plain file of a folder (`collect_directory_files`), and the committed files
// of an open index (`collect_index_files`).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quarrix-extension/quarrix-client/src/segment_packer/bundle_writer.hpp"
#include "quarrix/src/directory/managed_directory.hpp"
#include "quarrix/src/error/quarrix_error.hpp"
#include "quarrix/src/index/index.hpp"
#include "quarrix/src/index/segment_reader.hpp"
#include "quarrix/src/index/segment_meta.hpp"

namespace quarrix::client {

// Opens the index stored in `folder` (memory-mapped directory, managed layer, meta.json loaded).
Result<Index> open_index_folder(const std::filesystem::path& folder);

// The index's meta lock, which a search holds while it reads meta.json and opens the segments it
// names, and a writer's file collection while it decides what to remove: files of the segments that
// meta.json names while it is held stay until they are opened. Waits for the lock.
Result<HeldLock> hold_committed_state(const Index& index);

// The segments of one committed state of the index, their files mapped under the meta lock, so that
// a writer's collection cannot remove what a merge or a copy reads afterwards.
struct CommittedSegments {
  std::vector<Segment> segments;
  std::vector<FileSlice> files;
};
Result<CommittedSegments> open_committed_segments(const Index& index);

// The whole file at `path`, memory-mapped and shared (an empty file gives empty bytes).
IoResult<OwnedBytes> read_file_shared(const std::filesystem::path& path);

// The segment metas of the index in `folder`, in meta.json order. Errors (kind other):
// "open index: " + engine text, "load metas: " + engine text.
IoResult<std::vector<SegmentMeta>> list_segment_metas(const std::filesystem::path& folder);

// The meta.json of a bundle holding only `segment`: keys sorted at every level, two-space pretty form,
// no final line break, opstamp 0, no payload.
std::string single_segment_meta_json(const IndexSettings& settings, const Schema& schema, const SegmentMeta& segment);

// The segment's component files in `folder` (those it has), plus the synthesised meta.json, sorted by
// name; read under the meta lock, and only while meta.json still names the segment (otherwise NotFound
// "segment ... is no longer in the index").
IoResult<std::vector<BundleEntry>> collect_segment_files(const std::filesystem::path& folder, const SegmentMeta& segment);

// The segment whose id in the 32-digit lower-case form equals `simple_id` byte for byte (the
// hyphenated or upper-case form names no segment), or nothing.
std::optional<SegmentMeta> find_segment_by_simple_id(const std::vector<SegmentMeta>& metas, std::string_view simple_id);

// Writes the single-segment bundle of `segment` as `output` (see write_bundle_file).
IoStatus pack_segment(const std::filesystem::path& folder, const SegmentMeta& segment,
                      const std::filesystem::path& output);

// Every regular file of `folder` whose name does not start with ".", sorted by name. No meta.json is
// synthesised: the folder's own is packed as it is.
IoResult<std::vector<BundleEntry>> collect_directory_files(const std::filesystem::path& folder);

// The bundle of an open index: every managed file (and meta.json, always), dot files left out, read
// through the directory the managed layer wraps, sorted by name. A file that cannot be read fails with
// "read {name}: {the directory's error}" (kind other).
IoResult<std::vector<std::uint8_t>> collect_index_files(const ManagedDirectory& directory);

}  // namespace quarrix::client
