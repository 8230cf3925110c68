#include "quarrix-extension/quarrix-client/src/merge/merge_indices.hpp"

#include <system_error>

#include "platform/fs/path_within.hpp"
#include "platform/text/utf8.hpp"
#include "quarrix-extension/quarrix-client/src/segment_packer/segment_packer.hpp"
#include "quarrix-extension/quarrix-client/src/staging_folder/staging_folder.hpp"
#include "quarrix-extension/quarrix-client/src/stats/column_stats.hpp"
#include "quarrix/src/directory/mmap_directory.hpp"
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

Status engine_merge(const std::vector<Index>& indexes, ManagedDirectory output) {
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

  if (auto saved = save_new_index_meta(schema, settings, output); !saved) return saved;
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
  return save_index_meta(meta, merged.directory());
}

}  // namespace

plat::Status merge_into_folder(const std::vector<fs::path>& sources, const fs::path& output) {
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
  if (auto merged = engine_merge(indexes, std::move(*managed)); !merged) return failure("merge_indices failed: " + merged.error().text());
  return {};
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
  const auto status = fs::symlink_status(target, ec);
  if (fs::exists(status)) {
    if (!fs::is_directory(status) || !fs::is_empty(target, ec) || ec) {
      return failure("merge output '" + output + "' must be absent or an empty directory");
    }
  }

  // Built in a staging folder beside the output, then renamed into place.
  {
    auto building = StagingFolder::create(target, "merge");
    if (!building) return failure("failed to create output dir '" + output + "': " + building.error().text());
    if (auto merged = merge_into_folder(canonical_sources, building->path()); !merged) return plat::fail(merged.error());
    if (auto published = building->publish(); !published) {
      return failure("failed to create output dir '" + output + "': " + published.error().text());
    }
  }

  auto stats = merged_index_stats(target);
  if (!stats) return stats;
  if (evict) {
    for (const std::string& source : sources) evict(source);
    evict(output);
  }
  return stats;
}

}  // namespace quarrix::client
