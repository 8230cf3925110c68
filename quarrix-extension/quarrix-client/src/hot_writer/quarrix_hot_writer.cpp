#include "quarrix-extension/quarrix-client/src/hot_writer/quarrix_hot_writer.hpp"

#include <system_error>

#include <fmt/format.h>

#include "quarrix-extension/quarrix-client/src/hot_writer/arrow_schema_mapping.hpp"
#include "quarrix-extension/quarrix-client/src/hot_writer/hot_writer_index.hpp"
#include "quarrix/src/directory/index_path.hpp"
#include "quarrix/src/directory/mmap_directory.hpp"
#include "quarrix/src/directory/ram_directory.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/indexer/segment_finisher.hpp"

namespace quarrix::client {

namespace fs = std::filesystem;

namespace {

const char* const kLockText =
    "Failed to acquire index lock. There is already a writer (a hot writer or an `IndexWriter`) working on "
    "this directory, in this process or in a different process.";

}  // namespace

QuarrixHotWriter::QuarrixHotWriter(std::optional<HeldLock> lock, Index index, HotWriterConfig config,
                                   std::vector<ColumnPlanEntry> plan)
    : lock_(std::move(lock)),
      index_(std::move(index)),
      config_(std::move(config)),
      plan_(std::move(plan)),
      last_commit_(std::chrono::steady_clock::now()) {}

QuarrixHotWriter::~QuarrixHotWriter() {
  if (open_) {
    OpenSegment segment = std::move(*open_);
    open_.reset();
    discard(std::move(segment));
  }
  index_.reset();
  lock_.reset();
}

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
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    return fail(QuarrixError(IoError::from_errno(ec.value())));
  }
  auto mmap = MmapDirectory::open(folder);
  if (!mmap) return fail(QuarrixError(std::move(mmap.error())));
  auto lock = mmap->acquire_lock(WRITER_LOCK());
  if (!lock) return fail(QuarrixError::lock_failure(lock.error(), std::string(kLockText)));
  auto exists = mmap->exists(META_FILE_NAME());
  if (!exists) return fail(QuarrixError(std::move(exists.error())));
  auto directory = std::make_unique<MmapDirectory>(std::move(*mmap));
  if (*exists) {
    auto index = open_existing_index(std::move(directory));
    if (!index) return fail(index.error());
    return assemble(std::move(*lock), std::move(*index), arrow_schema, std::move(config));
  }
  auto schema = arrow_schema_to_index_schema(arrow_schema.fields(), config.text_fields);
  if (!schema) return fail(schema.error());
  // Asked once more right before creating: an index that appeared meanwhile is not overwritten.
  auto again = directory->exists(META_FILE_NAME());
  if (!again) return fail(QuarrixError(std::move(again.error())));
  if (*again) return fail(QuarrixError::index_already_exists());
  IndexBuilder parts;
  parts.schema(std::move(*schema)).settings(hot_writer_index_settings());
  auto index = create_index_in_dir(parts, std::move(directory));
  if (!index) return fail(index.error());
  return assemble(std::move(*lock), std::move(*index), arrow_schema, std::move(config));
}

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
      const std::uint64_t dropped = segment.pending;
      discard(std::move(segment));
      return fail(QuarrixError::invalid_argument(fmt::format(
          "{}; the open segment was discarded with its {} uncommitted documents", written.error().text(), dropped)));
    }
    return fail(written.error());
  }
  open_->pending += static_cast<std::uint64_t>(batch.num_rows());
  if (open_->writer->mem_usage() >= config_.arena_bytes) {
    // The segment is finished and added to the index right away; the last commit time stays, so the
    // caller's time threshold still counts from its own last commit.
    const auto kept = last_commit_;
    auto committed = commit();
    last_commit_ = kept;
    if (!committed) return fail(committed.error());
  }
  return {};
}

Result<std::optional<SegmentMeta>> QuarrixHotWriter::commit() {
  if (!open_) {
    last_commit_ = std::chrono::steady_clock::now();
    return std::optional<SegmentMeta>();
  }
  OpenSegment open = std::move(*open_);
  open_.reset();
  const std::uint32_t docs = open.writer->max_doc();
  if (docs == 0) {
    discard(std::move(open));
    last_commit_ = std::chrono::steady_clock::now();
    return std::optional<SegmentMeta>();
  }
  // Fieldnorms are brought to the document count (zero for documents without the field) by finishing.
  // A segment that could not be finished is never published: its rows are dropped with its files.
  if (auto finished = finish_segment(*open.writer); !finished) {
    discard(std::move(open));
    return fail(finished.error());
  }
  open.writer.reset();
  const Segment segment = open.segment.with_max_doc(docs);

  const ManagedDirectory& directory = index_->directory();
  auto meta = load_index_meta(directory, index_->inventory());
  if (!meta) {
    remove_segment_files({segment});
    return fail(meta.error());
  }
  meta->segments.push_back(segment.meta());
  meta->schema = index_->schema();
  meta->index_settings = index_->settings();
  // A failed save may still have replaced meta.json, so the files are left to a later collection,
  // which removes them once no saved meta.json names them.
  if (auto saved = save_index_meta(*meta, directory); !saved) return fail(saved.error());
  last_commit_ = std::chrono::steady_clock::now();
  return std::optional<SegmentMeta>(segment.meta());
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
      auto deleted = directory.wrapped().delete_file(path);
      if (deleted || deleted.error().kind == DeleteFileError::Kind::FileDoesNotExist) {
        if (auto key = index_path_key(path)) removed.push_back(std::move(*key));
      }
    }
  }
  const auto& shared = directory.meta_informations();
  std::unique_lock write(shared->lock);
  bool changed = false;
  for (const std::string& key : removed) changed |= shared->data.managed_paths.erase(key) > 0;
  // The managed list is only a record for later collections: a failed save leaves names of files that
  // are gone, which a collection skips.
  if (changed) (void)ManagedDirectory::save_managed_paths(directory.wrapped(), shared->data);
}

}  // namespace quarrix::client
