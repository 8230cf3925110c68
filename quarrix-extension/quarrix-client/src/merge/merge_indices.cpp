#include "quarrix-extension/quarrix-client/src/merge/merge_indices.hpp"

#include <cstdio>
#include <system_error>

#include "platform/fs/path_within.hpp"
#include "platform/text/utf8.hpp"
#include "quarrix-extension/quarrix-client/src/segment_packer/segment_packer.hpp"
#include "quarrix-extension/quarrix-client/src/new_index_folder/new_index_folder.hpp"
#include "quarrix-extension/quarrix-client/src/new_index_folder/unfinished_build.hpp"
#include "quarrix-extension/quarrix-client/src/stats/column_stats.hpp"
#include "quarrix/src/directory/mmap_directory.hpp"
#include "quarrix/src/directory/removable_files.hpp"
#include "quarrix/src/index/index_reader.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/indexer/segment_merger.hpp"
#include "quarrix/src/indexer/segment_serializer.hpp"

namespace quarrix::client {
namespace {

namespace fs = std::filesystem;

tl::unexpected<plat::Error> failure(std::string message) { return plat::fail(std::move(message)); }

std::string os_text(int err) { return IoError::from_errno(err).text(); }

std::string path_text(const fs::path& path) { return plat::utf8_lossy(path.string()); }

// The documents of the merged index once its meta.json is written (last, creating it).
Result<std::uint32_t> engine_merge(const std::vector<Index>& indexes, ManagedDirectory output) {
  if (indexes.empty()) return tl::unexpected(QuarrixError::invalid_argument("No indices given to merge"));
  const IndexSettings settings = indexes[0].settings();
  for (const Index& index : indexes) {
    if (!(index.settings() == settings)) {
      return tl::unexpected(QuarrixError::invalid_argument("Attempt to merge indices with different index_settings"));
    }
  }
  // One committed state of each source, its segments opened (mapped) under the source's meta lock, so
  // that a writer of the source cannot collect their files while they are merged; the merger's own
  // opens find the same mappings.
  std::vector<Segment> segments;
  std::vector<CommittedSegments> held;
  for (const Index& index : indexes) {
    auto committed = open_committed_segments(index);
    if (!committed) return tl::unexpected(committed.error());
    segments.insert(segments.end(), committed->segments.begin(), committed->segments.end());
    held.push_back(std::move(*committed));
  }
  if (segments.empty()) return tl::unexpected(QuarrixError::invalid_argument("No segments given to merge"));
  const Schema& schema = segments[0].index().schema();
  for (const Segment& segment : segments) {
    if (&segment.index().schema() != &schema && !schema_fields_equal(segment.index().schema(), schema)) {
      return tl::unexpected(QuarrixError::invalid_argument("Attempt to merge different schema indices"));
    }
  }

  SegmentMetaInventory inventory;
  IndexMeta created{settings, {}, schema, 0, std::nullopt};
  const Index merged = Index::from_parts(std::move(output), created, inventory);
  const Segment segment = merged.new_segment();
  auto merger = open_index_merger(std::make_shared<const Schema>(schema), segments);
  if (!merger) return tl::unexpected(merger.error());
  auto serializer = SegmentSerializer::open(segment);
  if (!serializer) return tl::unexpected(serializer.error());
  auto written = merge_segments(*merger, std::move(*serializer));
  if (!written) return tl::unexpected(written.error());

  std::string ids;
  for (const Segment& s : segments) ids += s.id().uuid_string() + " ";
  if (!ids.empty()) ids.pop_back();
  IndexMeta meta{settings, {segment.with_max_doc(*written).meta()}, schema, 0, "Segments Merge: [" + ids + "]"};
  if (auto made = create_index_meta(meta, merged.directory()); !made) {
    // No index came to exist: the merged segment is nobody's.
    for (const SegmentComponent component : kAllSegmentComponents) {
      (void)remove_index_file(merged.directory().wrapped(), segment.component_path(component).string());
    }
    return tl::unexpected(made.error());
  }
  return *written;
}

// The merged index's statistics; once its meta.json is in, a failure to read them costs the column
// statistics only (the merge is done and is reported so), with a warning.
std::string stats_after_merge(const fs::path& folder, std::uint64_t documents) {
  auto stats = merged_index_stats(folder);
  if (stats) return *stats;
  std::fprintf(stderr, "quarrix: warning: the merge into %s is done, but its column statistics could not be read: %s\n",
               path_text(folder).c_str(), stats.error().message().c_str());
  return write_stats_json({}, documents);
}

}  // namespace

plat::Result<std::uint64_t> merge_into_folder(const std::vector<fs::path>& sources, const fs::path& output) {
  std::vector<Index> indexes;
  for (const fs::path& source : sources) {
    auto index = open_index_folder(source);
    if (!index) return failure("failed to open index at '" + path_text(source) + "': " + index.error().text());
    indexes.push_back(std::move(*index));
  }
  auto mmap = MmapDirectory::open(output);
  if (!mmap) return failure("failed to open output dir '" + path_text(output) + "': " + QuarrixError(mmap.error()).text());
  auto managed = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(std::move(*mmap)));
  if (!managed) return failure("failed to open output dir '" + path_text(output) + "': " + managed.error().text());
  auto merged = engine_merge(indexes, std::move(*managed));
  if (!merged) return failure("merge_indices failed: " + merged.error().text());
  return *merged;
}

plat::Result<std::string> merged_index_stats(const fs::path& folder) {
  auto index = open_index_folder(folder);
  if (!index) return failure("failed to open merged index: " + index.error().text());
  auto reader = IndexReaderBuilder{*index, ReloadMode::Manual}.try_build();
  if (!reader) return failure("failed to create reader for merged index: " + reader.error().text());
  const Searcher searcher = reader->searcher();
  return write_stats_json(collect_column_stats(searcher, index->schema()), live_row_count(searcher));
}

plat::Result<std::string> merge_indices(const std::vector<std::string>& sources, const std::string& output,
                                        const EvictIndexFn& evict) {
  if (sources.empty()) return failure("merge_indices: no source paths provided");

  // Every source opens before anything else happens.
  std::vector<fs::path> canonical_sources;
  for (const std::string& source : sources) {
    auto index = open_index_folder(source);
    if (!index) return failure("failed to open index at '" + source + "': " + index.error().text());
    std::error_code ec;
    canonical_sources.push_back(fs::canonical(source, ec));
    if (ec) return failure("failed to open index at '" + source + "': " + os_text(ec.value()));
  }

  // The output: absent or an empty folder, apart from every source.
  std::error_code ec;
  fs::path target = fs::weakly_canonical(fs::absolute(output, ec), ec);
  if (ec) return failure("failed to create output dir '" + output + "': " + os_text(ec.value()));
  // "out/" names the folder "out".
  while (target.has_relative_path() && target.filename().empty()) target = target.parent_path();
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (plat::path_is_within(target, canonical_sources[i]) || plat::path_is_within(canonical_sources[i], target)) {
      return failure("merge output '" + output + "' overlaps source '" + sources[i] + "'");
    }
  }
  const std::string not_empty = "merge output '" + output + "' must be absent or an empty directory";
  if (fs::exists(fs::symlink_status(target, ec))) {
    // A refused output is not touched, not even by a lock file.
    auto content = fs::is_directory(fs::status(target, ec)) ? inspect_new_index_folder(target)
                                                             : IoResult<FolderContent>(FolderContent::Foreign);
    if (!content || *content != FolderContent::Clear) return failure(not_empty);
  }

  // Built in the output folder itself, its meta.json last.
  auto folder = NewIndexFolder::prepare(target);
  if (!folder) return failure("failed to create output dir '" + output + "': " + folder.error().text());
  auto directory = MmapDirectory::open(folder->path());
  if (!directory) return failure("failed to open output dir '" + output + "': " + QuarrixError(directory.error()).text());
  auto lock = directory->acquire_lock(WRITER_LOCK());
  if (!lock) {
    return failure("failed to open output dir '" + output +
                   "': " + QuarrixError::lock_failure(lock.error(), std::nullopt).text());
  }
  // A failed merge takes what it wrote away again; a folder made here goes too, its lock file removed
  // while still held.
  const auto abandon = [&](plat::Error error) -> plat::Result<std::string> {
    (void)clear_unfinished_build(folder->path());
    if (folder->created()) (void)directory->delete_file(WRITER_LOCK().path);
    return plat::fail(std::move(error));
  };
  // What a merge killed before its meta.json left there is cleared; anything else refuses the output.
  auto content = clear_unfinished_build(folder->path());
  if (!content) return abandon(plat::Error("failed to open output dir '" + output + "': " + content.error().text()));
  if (*content != FolderContent::Clear) return abandon(plat::Error(not_empty));
  auto documents = merge_into_folder(canonical_sources, folder->path());
  if (!documents) return abandon(documents.error());
  folder->keep();
  std::string stats = stats_after_merge(target, *documents);
  if (evict) {
    for (const std::string& source : sources) evict(source);
    evict(output);
  }
  return stats;
}

}  // namespace quarrix::client
