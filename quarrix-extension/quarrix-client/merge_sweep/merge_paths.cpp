/*
 * Runs one merge over a copy of an index's files by a chosen route and reports the merged index's
 * rows, or the error and what the failure left behind. The engine route works on an index opened
 * straight from the map; the other two write the files to a scratch folder, merge there and open
 * the result from disk. A merge's error is returned in the outcome, not thrown. `rows` is filled
 * only once `merged` is true, and may then itself hold an error from reading the new index.
 */
#include "quarrix-extension/quarrix-client/merge_sweep/merge_paths.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include "quarrix-extension/quarrix-client/include/quarrix_client.h"
#include "quarrix/src/directory/mmap_directory.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/indexer/index_writer.hpp"
#include "quarrix/src/indexer/merge_policy.hpp"
#include "quarrix/src/indexer/segment_merger.hpp"

namespace quarrix::merge_sweep {
namespace {

namespace fs = std::filesystem;

// Every segment, in one merge.
class MergeEverything final : public MergePolicy {
 public:
  std::string debug_text() const override { return "MergeEverything"; }
  // Offers a candidate even for a single segment. Without segments it returns no candidate at all,
  // not one with an empty list.
  std::vector<MergeCandidate> compute_merge_candidates(const std::vector<SegmentMeta>& segments) const override {
    if (segments.empty()) return {};
    MergeCandidate all;
    for (const SegmentMeta& s : segments) all.segment_ids.push_back(s.id());
    return {all};
  }
};

// Each stream is closed at the end of its turn, so the bytes are written out before the caller
// opens the folder.
void write_files(const IndexFiles& files, const fs::path& folder) {
  fs::create_directories(folder);
  for (const auto& [name, bytes] : files) {
    std::ofstream out(folder / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
}

IndexFiles read_files(const fs::path& folder) {
  IndexFiles files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // Lock files would otherwise show up in compare_sources as files left behind.
    if (name.ends_with(".lock") || !entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[name] = std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

// The metadata is loaded through the managed directory before that directory is moved into the
// index, so these steps cannot be swapped.
Result<Index> open_folder(const fs::path& folder) {
  auto mmap = MmapDirectory::open(folder);
  if (!mmap) return fail(QuarrixError(std::move(mmap.error())));
  auto managed = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(std::move(*mmap)));
  if (!managed) return fail(std::move(managed.error()));
  SegmentMetaInventory inventory;
  auto meta = load_index_meta(*managed, inventory);
  if (!meta) return fail(std::move(meta.error()));
  return Index::from_parts(std::move(*managed), *meta, inventory);
}

// The segment files of the sources that changed or went, and files that were not there before (apart
// from meta.json and the managed list, which a writer's commit rewrites).
void compare_sources(const IndexFiles& before, const IndexFiles& after, std::vector<std::string>& out) {
  for (const auto& [name, bytes] : before) {
    if (name == "meta.json" || name == ".managed.json") continue;
    const auto it = after.find(name);
    if (it == after.end()) out.push_back(name + " is gone");
    else if (it->second != bytes) out.push_back(name + " changed");
  }
  for (const auto& [name, bytes] : after)
    if (!before.contains(name) && name != "meta.json" && name != ".managed.json") out.push_back(name + " left behind");
}

// If the segments cannot be listed, the set is empty and no error is reported.
std::set<std::string> segment_ids_of(const Index& index) {
  std::set<std::string> ids;
  if (auto segments = index.searchable_segments())
    for (const Segment& s : *segments) ids.insert(s.id().uuid_string());
  return ids;
}

// No writer takes part, so nothing else makes the merged segment visible: after a success this
// function itself rewrites meta.json to list that segment alone. After a failure it looks for
// files of the new segment and for changed sources.
MergeOutcome engine_merge(const IndexFiles& sources) {
  MergeOutcome out;
  auto index = sweep::open_sweep_index(sources);
  if (!index) {
    out.error = index.error().text();
    return out;
  }
  auto segments = index->searchable_segments();
  if (!segments) {
    out.error = segments.error().text();
    return out;
  }
  // Created before the merge so that its file paths are known when a failed merge is checked for
  // leftovers.
  const Segment fresh = index->new_segment();
  auto merger = open_index_merger(std::make_shared<const Schema>(index->schema()), *segments);
  // A placeholder, overwritten in each of the three branches below.
  Result<std::uint32_t> count = fail(QuarrixError::internal_error("not merged"));
  if (!merger) {
    count = fail(std::move(merger.error()));
  } else if (auto serializer = SegmentSerializer::open(fresh)) {
    count = merge_segments(*merger, std::move(*serializer));
  } else {
    count = fail(std::move(serializer.error()));
  }
  if (!count) {
    out.error = count.error().text();
    out.data_corruption = count.error().kind() == QuarrixErrorKind::DataCorruption;
    for (SegmentComponent c : kAllSegmentComponents) {
      // A check for existence that itself fails is counted as a file left behind.
      auto there = index->directory().exists(fresh.component_path(c));
      if (!there || *there) out.left_behind.push_back(fresh.component_path(c).string() + " left behind");
    }
    for (const auto& [name, bytes] : sources) {
      if (name == ".managed.json") continue;  // the new segment's files were registered there
      auto now = index->directory().atomic_read(name);
      if (!now || *now != bytes) out.left_behind.push_back(name + " changed");
    }
    return out;
  }
  out.merged = true;
  SegmentMetaInventory inventory;
  auto meta = load_index_meta(index->directory(), inventory);
  if (!meta) {
    out.rows = fail(std::move(meta.error()));
    return out;
  }
  // The merge returns the new segment's document count, which its metadata needs before it can be
  // saved.
  meta->segments = {fresh.with_max_doc(*count).meta()};
  if (auto saved = save_index_meta(*meta, index->directory()); !saved) {
    out.rows = fail(std::move(saved.error()));
    return out;
  }
  out.rows = rows_of(*index);
  return out;
}

MergeOutcome writer_merge(const IndexFiles& sources, const fs::path& folder) {
  MergeOutcome out;
  write_files(sources, folder);
  std::set<std::string> before_ids;
  {
    // This index goes out of scope before the folder is opened again, so the later answers come
    // from what is on disk.
    auto index = open_folder(folder);
    if (!index) {
      out.error = index.error().text();
      return out;
    }
    before_ids = segment_ids_of(*index);
    auto writer = IndexWriter::create(*index);
    if (!writer) {
      out.error = writer.error().text();
      return out;
    }
    (*writer)->set_merge_policy(std::make_shared<MergeEverything>());
    // The result is not looked at until finish has run, so the writer is finished even after a
    // failed commit. If both fail, the commit's error is the one reported.
    auto committed = (*writer)->commit();
    auto finished = IndexWriter::finish(std::move(*writer));
    if (!committed || !finished) {
      out.error = !committed ? committed.error().text() : finished.error().text();
      return out;
    }
  }
  auto index = open_folder(folder);
  if (!index) {
    out.error = "the index does not open after the writer's merge: " + index.error().text();
    // An index that no longer opens counts as harm done by the merge, so the text is also listed
    // here.
    out.left_behind.push_back(out.error);
    return out;
  }
  // Commit and finish can both succeed without the merge having gone through. Unchanged segment
  // ids show that, and the sources are then compared with the folder. The cause is not known here,
  // so data_corruption stays false.
  if (segment_ids_of(*index) == before_ids) {
    out.error = "the writer's merge did not replace its sources";
    compare_sources(sources, read_files(folder), out.left_behind);
    return out;
  }
  out.merged = true;
  out.rows = rows_of(*index);
  return out;
}

// Only the source folder is created here. The output folder does not exist before the call, so
// after a failure anything in `scratch` besides the source is reported as left behind.
MergeOutcome client_merge(const IndexFiles& sources, const fs::path& scratch) {
  MergeOutcome out;
  const fs::path source = scratch / "source";
  const fs::path output = scratch / "merged";
  write_files(sources, source);
  // Holds the text that `paths` points into for the length of the call.
  const std::string source_text = source.string();
  const char* paths[] = {source_text.c_str()};
  char* json = nullptr;
  const std::int32_t rc = quarrix_merge_indices_no_options(paths, 1, output.c_str(), &json);
  if (json != nullptr) quarrix_free_string(json);
  if (rc != 0) {
    const char* text = quarrix_last_error();
    out.error = text != nullptr ? text : "no error text";
    // The C interface hands back a number and a text, so the kind of error has to be told from the
    // wording.
    out.data_corruption = out.error.find("Data corruption") != std::string::npos;
    compare_sources(sources, read_files(source), out.left_behind);
    for (const auto& entry : fs::directory_iterator(scratch))
      if (entry.path() != source) out.left_behind.push_back(entry.path().filename().string() + " left behind");
    return out;
  }
  out.merged = true;
  auto index = open_folder(output);
  if (!index) {
    out.rows = fail(std::move(index.error()));
    return out;
  }
  out.rows = rows_of(*index);
  return out;
}

}  // namespace

const char* path_name(MergePath path) {
  switch (path) {
    case MergePath::Engine: return "engine merger";
    case MergePath::Writer: return "index writer's merge";
    case MergePath::Client: return "quarrix_merge_indices";
  }
  return "?";
}

// Deletes whatever `scratch` holds, both before and after the merge. The outcome can outlive the
// folder because rows and errors are held as values of their own.
MergeOutcome merge_through(MergePath path, const IndexFiles& sources, const std::string& scratch) {
  const fs::path folder(scratch);
  fs::remove_all(folder);
  fs::create_directories(folder);
  MergeOutcome out;
  switch (path) {
    case MergePath::Engine: out = engine_merge(sources); break;
    case MergePath::Writer: out = writer_merge(sources, folder / "index"); break;
    case MergePath::Client: out = client_merge(sources, folder); break;
  }
  fs::remove_all(folder);
  return out;
}

}  // namespace quarrix::merge_sweep
