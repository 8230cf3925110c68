/*
 * Writes Arrow batches into index segments and publishes them by saving meta.json. Rows go into
 * one open segment; when its memory reaches the budget it is finished and moved to the sealed
 * list, and a commit seals the open one and names all sealed segments in a single save. Until then
 * no meta.json mentions those files, so a failed write, a failed commit or the destructor can drop
 * them by deletion. In a folder, the writer lock is taken before meta.json is looked for and held
 * until the destructor has cleaned up.
 */
#include "quarrix-extension/quarrix-client/src/hot_writer/quarrix_hot_writer.hpp"

#include <string>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "quarrix-extension/quarrix-client/src/hot_writer/arrow_schema_mapping.hpp"
#include "quarrix-extension/quarrix-client/src/hot_writer/hot_writer_index.hpp"
#include "quarrix/src/directory/garbage_collect.hpp"
#include "quarrix/src/directory/index_path.hpp"
#include "quarrix/src/directory/managed_paths_file.hpp"
#include "quarrix/src/directory/mmap_directory.hpp"
#include "quarrix/src/directory/removable_files.hpp"
#include "quarrix/src/directory/ram_directory.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/indexer/segment_finisher.hpp"

namespace quarrix::client {

namespace fs = std::filesystem;

namespace {

const char* const kLockText =
    "Failed to acquire index lock. There is already a writer (a hot writer or an `IndexWriter`) working on "
    "this directory, in this process or in a different process.";

// Removes the managed files that the index's meta.json does not name: segments of a writer that was
// killed or failed before its commit. Called with the writer lock held; nothing happens (not even the
// meta lock is taken) when every managed file is named.
void collect_unnamed_files(const Index& index) {
  // Without a readable meta.json there is no telling which files are in use, so none is deleted.
  auto meta = load_index_meta(index.directory(), index.inventory());
  if (!meta) return;
  std::unordered_set<std::string> living;
  // The segment list does not name meta.json itself, so it is added by hand; otherwise it would
  // count as unnamed.
  if (auto key = index_path_key(META_FILE_NAME())) living.insert(std::move(*key));
  for (const SegmentMeta& segment : meta->segments) {
    for (const SegmentComponent component : kAllSegmentComponents) {
      // Paths of all components are kept, whether or not the file exists. A surplus name does no
      // harm, because the set only protects files from deletion.
      if (auto key = index_path_key(component_path(segment.id(), segment.delete_opstamp(), component))) {
        living.insert(std::move(*key));
      }
    }
  }
  // The shared lock ends with the block below, so the collection does not run while this thread
  // still holds it.
  bool unnamed = false;
  {
    const auto& shared = index.directory().meta_informations();
    std::shared_lock read(shared->lock);
    for (const std::string& path : shared->data.managed_paths) unnamed |= !living.contains(path);
  }
  // A collection that fails leaves the files for the next one.
  if (unnamed) (void)garbage_collect_files(index.directory(), [&living] { return living; });
}

}  // namespace

// The time trigger counts from creation until the first commit. With the default of 10 seconds,
// rows first written 12 seconds after creation are due right away.
QuarrixHotWriter::QuarrixHotWriter(std::optional<HeldLock> lock, Index index, HotWriterConfig config,
                                   std::vector<ColumnPlanEntry> plan)
    : lock_(std::move(lock)),
      index_(std::move(index)),
      config_(std::move(config)),
      plan_(std::move(plan)),
      last_commit_(std::chrono::steady_clock::now()) {}

// The order matters: segment files, managed list and lock file are deleted while index_ still
// gives access to the directory. Then the index goes, and the lock only after it, so that no other
// writer gets in during the cleanup. new_folder_ comes last, when the writer holds nothing in the
// folder any more.
QuarrixHotWriter::~QuarrixHotWriter() {
  if (open_) {
    OpenSegment segment = std::move(*open_);
    open_.reset();
    discard(std::move(segment));
  }
  remove_segment_files(sealed_);
  sealed_.clear();
  if (unpublished_) {
    const Directory& folder = index_->directory().wrapped();
    // A managed list that was in the folder before this writer came is not its to delete.
    if (!managed_list_existed_) (void)folder.delete_file(std::string(MANAGED_FILEPATH));
    // A folder made for this index goes again; the lock file in it is ours, removed while still held.
    if (new_folder_ && new_folder_->created()) (void)folder.delete_file(WRITER_LOCK().path);
  }
  index_.reset();
  lock_.reset();
  new_folder_.reset();
}

// The plan is made from the index's schema and not from the configuration, so new and existing
// indexes pass the same check.
Result<std::unique_ptr<QuarrixHotWriter>> QuarrixHotWriter::assemble(std::optional<HeldLock> lock, Index index,
                                                                     const plat::arrow::Schema& arrow_schema,
                                                                     HotWriterConfig config) {
  auto plan = check_columnar_write_fields(arrow_schema.fields(), index.schema());
  if (!plan) return fail(plan.error());
  return std::unique_ptr<QuarrixHotWriter>(
      new QuarrixHotWriter(std::move(lock), std::move(index), std::move(config), std::move(*plan)));
}

Result<std::unique_ptr<QuarrixHotWriter>> QuarrixHotWriter::create_in_dir(const fs::path& folder,
                                                                         const plat::arrow::Schema& arrow_schema,
                                                                         HotWriterConfig config) {
  auto prepared = NewIndexFolder::prepare(folder);
  if (!prepared) return fail(QuarrixError::invalid_argument("cannot create index dir: " + prepared.error().text()));
  auto mmap = MmapDirectory::open(prepared->path());
  if (!mmap) return fail(QuarrixError(std::move(mmap.error())));
  // The lock comes before the look for meta.json, so two writers can't both find it missing and
  // both set up a new index.
  auto lock = mmap->acquire_lock(WRITER_LOCK());
  if (!lock) return fail(QuarrixError::lock_failure(lock.error(), std::string(kLockText)));
  // A second handle on the folder: `mmap` is moved into the index below, while the lookups and
  // `abandon` still need access.
  const std::unique_ptr<Directory> files = mmap->box_clone();
  // A folder made here goes again on failure: the lock file in it is removed while still held.
  const auto abandon = [&](QuarrixError error) -> Result<std::unique_ptr<QuarrixHotWriter>> {
    if (prepared->created()) (void)files->delete_file(WRITER_LOCK().path);
    return fail(std::move(error));
  };
  auto exists = files->exists(META_FILE_NAME());
  if (!exists) return abandon(QuarrixError(std::move(exists.error())));
  if (*exists) {
    // An existing index keeps its own schema and settings; the mapping from Arrow and
    // hot_writer_index_settings are used for new ones only.
    auto index = open_existing_index(std::make_unique<MmapDirectory>(std::move(*mmap)));
    if (!index) return fail(index.error());
    collect_unnamed_files(*index);
    return assemble(std::move(*lock), std::move(*index), arrow_schema, std::move(config));
  }
  // Asked before the index is built, so that the answer describes the folder as it was found. The
  // destructor relies on it.
  auto managed_list = files->exists(std::string(MANAGED_FILEPATH));
  if (!managed_list) return abandon(QuarrixError(std::move(managed_list.error())));
  auto schema = arrow_schema_to_index_schema(arrow_schema.fields(), config.text_fields);
  if (!schema) return abandon(schema.error());
  IndexBuilder parts;
  parts.schema(std::move(*schema)).settings(hot_writer_index_settings());
  auto index = new_unpublished_index(parts, std::make_unique<MmapDirectory>(std::move(*mmap)));
  if (!index) return abandon(index.error());
  auto writer = assemble(std::move(*lock), std::move(*index), arrow_schema, std::move(config));
  if (!writer) return abandon(writer.error());
  (*writer)->unpublished_ = true;
  (*writer)->managed_list_existed_ = *managed_list;
  (*writer)->new_folder_.emplace(std::move(*prepared));
  // From here the writer answers for the new folder: its destructor undoes the creation unless a
  // commit came first.
  return writer;
}

// Here meta.json is written at once. No lock is taken, so keeping other writers off the directory
// is up to the caller.
Result<std::unique_ptr<QuarrixHotWriter>> QuarrixHotWriter::create_in_directory(std::unique_ptr<Directory> directory,
                                                                               const plat::arrow::Schema& arrow_schema,
                                                                               HotWriterConfig config) {
  auto schema = arrow_schema_to_index_schema(arrow_schema.fields(), config.text_fields);
  if (!schema) return fail(schema.error());
  IndexBuilder parts;
  parts.schema(std::move(*schema)).settings(hot_writer_index_settings());
  auto index = create_index_in_dir(parts, std::move(directory));
  if (!index) return fail(index.error());
  return assemble(std::nullopt, std::move(*index), arrow_schema, std::move(config));
}

Result<std::unique_ptr<QuarrixHotWriter>> QuarrixHotWriter::create_in_memory(const plat::arrow::Schema& arrow_schema,
                                                                            HotWriterConfig config) {
  return create_in_directory(std::make_unique<RamDirectory>(), arrow_schema, std::move(config));
}

std::uint64_t QuarrixHotWriter::memory_usage() const { return open_ ? open_->writer->mem_usage() : 0; }

// The segment is opened by the first batch, so a writer that gets no rows creates no segment
// files.
Status QuarrixHotWriter::write(const plat::arrow::RecordBatch& batch) {
  if (!open_) {
    Segment segment = index_->new_segment();
    auto writer = SegmentWriter::create_for_segment(config_.arena_bytes, segment);
    if (!writer) return fail(writer.error());
    open_.emplace(OpenSegment{std::move(segment), std::move(*writer), 0});
  }
  if (auto written = write_record_batch(*open_->writer, batch, plan_); !written) {
    // A writer that failed part-way may hold part of the batch: its segment is dropped, never committed.
    if (open_->writer->failed()) {
      OpenSegment segment = std::move(*open_);
      open_.reset();
      // Counts the rows of earlier batches in this segment, not those of the failed one: after two
      // accepted batches of 100 rows the message says 200. Segments already sealed are unaffected.
      const std::uint64_t dropped = segment.pending;
      discard(std::move(segment));
      return fail(QuarrixError::invalid_argument(fmt::format(
          "{}; the open segment was discarded with its {} uncommitted documents", written.error().text(), dropped)));
    }
    // The segment writer itself did not fail, so the open segment stays with its earlier rows and
    // can take further batches.
    return fail(written.error());
  }
  open_->pending += static_cast<std::uint64_t>(batch.num_rows());
  // The budget is tested after the batch is in, so a large batch can push a segment past it.
  // Sealing ends the segment but publishes nothing.
  if (open_->writer->mem_usage() >= config_.arena_bytes) return seal_open_segment();
  return {};
}

// Needs an open segment, which both callers ensure. It is moved out first, so open_ is empty
// however this ends.
Status QuarrixHotWriter::seal_open_segment() {
  OpenSegment open = std::move(*open_);
  open_.reset();
  // Read now because the writer is gone by the time the segment is recorded with its count.
  const std::uint32_t docs = open.writer->max_doc();
  if (docs == 0) {
    discard(std::move(open));
    return {};
  }
  // Fieldnorms are brought to the document count (zero for documents without the field) by finishing.
  // A segment that could not be finished is never published: its rows are dropped with its files.
  if (auto finished = finish_segment(*open.writer); !finished) {
    discard(std::move(open));
    return fail(finished.error());
  }
  open.writer.reset();
  sealed_.push_back(open.segment.with_max_doc(docs));
  // The rows leave the open segment's count and join the sealed one, so the pending total stays
  // the same.
  sealed_docs_ += open.pending;
  return {};
}

Result<std::vector<SegmentMeta>> QuarrixHotWriter::commit() {
  const auto drop_pending = [this] {
    remove_segment_files(sealed_);
    sealed_.clear();
    sealed_docs_ = 0;
  };
  if (open_) {
    // A commit publishes everything or nothing: if the open segment can't be finished, the ones
    // sealed before it are dropped as well, and all their rows have to be written again.
    if (auto sealed = seal_open_segment(); !sealed) {
      drop_pending();
      return fail(sealed.error());
    }
  }
  std::vector<SegmentMeta> added;
  for (const Segment& segment : sealed_) added.push_back(segment.meta());
  // With nothing sealed, a published index is left untouched. An unpublished one is saved even
  // without rows, because this is what creates its meta.json.
  if (!sealed_.empty() || unpublished_) {
    // A failed save leaves meta.json as it was, so the segments it would have named can go.
    if (auto saved = save_sealed(); !saved) {
      drop_pending();
      return fail(saved.error());
    }
  }
  // The files now belong to the index. Emptying the list keeps the destructor and later failures
  // from deleting them.
  sealed_.clear();
  sealed_docs_ = 0;
  if (unpublished_) {
    // Once this is false and the folder is kept, the destructor no longer undoes the creation.
    unpublished_ = false;
    new_folder_->keep();
    new_folder_.reset();
    // What a writer killed before an earlier first commit left in the folder.
    collect_unnamed_files(*index_);
  }
  last_commit_ = std::chrono::steady_clock::now();
  return added;
}

Status QuarrixHotWriter::save_sealed() {
  const ManagedDirectory& directory = index_->directory();
  IndexMeta meta;
  // The current meta.json is read afresh and added to, so segments of earlier commits stay listed:
  // 2 there and 1 sealed make 3.
  if (!unpublished_) {
    auto loaded = load_index_meta(directory, index_->inventory());
    if (!loaded) return fail(loaded.error());
    meta = std::move(*loaded);
  }
  for (const Segment& segment : sealed_) meta.segments.push_back(segment.meta());
  meta.schema = index_->schema();
  meta.index_settings = index_->settings();
  if (!unpublished_) return save_index_meta(meta, directory);
  // The first commit creates the file and does not replace one. If a meta.json has appeared since
  // the writer was set up, the call fails and the error is turned into the one for an existing
  // index.
  auto created = create_index_meta(meta, directory);
  if (!created && created.error().io_error() && (*created.error().io_error())->kind() == IoErrorKind::AlreadyExists) {
    return fail(QuarrixError::index_already_exists());
  }
  return created;
}

void QuarrixHotWriter::discard(OpenSegment open) const {
  open.writer.reset();  // closes the component files
  remove_segment_files({open.segment});
}

void QuarrixHotWriter::remove_segment_files(const std::vector<Segment>& segments) const {
  const ManagedDirectory& directory = index_->directory();
  std::vector<std::string> removed;
  for (const Segment& segment : segments) {
    for (const SegmentComponent component : kAllSegmentComponents) {
      if (component == SegmentComponent::Delete) continue;
      const fs::path path = segment.component_path(component);
      auto deleted = remove_index_file(directory.wrapped(), path.string());
      // A file that was never written counts as removed, so its name leaves the managed list too.
      // One that could not be deleted keeps its name, which lets a later collection find it.
      if (deleted || deleted.error().kind == DeleteFileError::Kind::FileDoesNotExist) {
        if (auto key = index_path_key(path)) removed.push_back(std::move(*key));
      }
    }
  }
  const auto& shared = directory.meta_informations();
  // Names are erased here, so the lock is exclusive, and it is held through the save to keep the
  // stored list in step with the one in memory.
  std::unique_lock write(shared->lock);
  bool changed = false;
  for (const std::string& key : removed) changed |= shared->data.managed_paths.erase(key) > 0;
  // The managed list is only a record for later collections: a failed save leaves names of files that
  // are gone, which a collection skips.
  if (changed) (void)ManagedDirectory::save_managed_paths(directory.wrapped(), shared->data);
}

}  // namespace quarrix::client
