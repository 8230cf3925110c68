#pragma once
// The handle of one index: its managed directory, schema, settings, tokenizer managers, executor and
// segment-meta inventory. Copies are cheap and refer to the same index (the directory is cloned, the
// rest shared). A Segment pairs one segment record with a copy of the handle.
#include <memory>
#include <optional>
#include <vector>

#include "quarrix/common/file_slice.hpp"
#include "quarrix/src/core/executor.hpp"
#include "quarrix/src/directory/managed_directory.hpp"
#include "quarrix/src/error/quarrix_error.hpp"
#include "quarrix/src/index/index_meta.hpp"
#include "quarrix/src/index/segment_component.hpp"
#include "quarrix/src/tokenizer/tokenizer_manager.hpp"

namespace quarrix {

class Segment;
class IndexReader;

class Index {
 public:
  Index(const Index& other);
  Index& operator=(const Index& other);
  Index(Index&&) noexcept = default;
  Index& operator=(Index&&) noexcept = default;
  ~Index() = default;

  // Takes the directory and the inventory, the meta's schema and settings; the meta's segments,
  // opstamp and payload are not kept. New tokenizer managers with the default tokenizers and the
  // single-threaded executor are installed.
  static Index from_parts(ManagedDirectory directory, const IndexMeta& meta, SegmentMetaInventory inventory);

  // A new, empty segment with a fresh version-4 UUID, registered in the inventory.
  Segment new_segment() const;
  // A reader with the default settings (reloads on commit); defined with the reader.
  Result<IndexReader> reader() const;
  // The committed segments, read afresh from meta.json (its errors unchanged).
  Result<std::vector<Segment>> searchable_segments() const;

  const ManagedDirectory& directory() const { return *directory_; }
  const Schema& schema() const { return *schema_; }
  const IndexSettings& settings() const { return settings_; }
  const TokenizerManager& tokenizers() const { return tokenizers_; }
  const TokenizerManager& fast_field_tokenizers() const { return fast_field_tokenizers_; }
  const SegmentMetaInventory& inventory() const { return inventory_; }
  const Executor& executor() const { return *executor_; }
  // Installs another executor (for instance a pooled one) for this handle and its copies made later.
  void set_executor(Executor executor) { executor_ = std::make_shared<const Executor>(std::move(executor)); }

 private:
  Index(std::unique_ptr<ManagedDirectory> directory, std::shared_ptr<const Schema> schema, IndexSettings settings,
        SegmentMetaInventory inventory);

  std::shared_ptr<const Executor> executor_;
  std::unique_ptr<ManagedDirectory> directory_;
  std::shared_ptr<const Schema> schema_;
  IndexSettings settings_;
  TokenizerManager tokenizers_;
  TokenizerManager fast_field_tokenizers_;
  SegmentMetaInventory inventory_;
};

class Segment {
 public:
  Segment(Index index, SegmentMeta meta) : index_(std::move(index)), meta_(std::move(meta)) {}

  const Index& index() const { return index_; }
  const SegmentMeta& meta() const { return meta_; }
  const SegmentId& id() const { return meta_.id(); }

  std::filesystem::path component_path(SegmentComponent component) const;
  // Creates the component through the managed directory; terminate() appends the file footer.
  tl::expected<WriteHandle, OpenWriteError> open_write(SegmentComponent component) const;
  // The component's body, its footer checked and removed.
  tl::expected<FileSlice, OpenReadError> open_read(SegmentComponent component) const;
  // The CRC-32 of the body that the component's footer records (opening never compares it).
  tl::expected<std::uint32_t, OpenReadError> footer_crc(SegmentComponent component) const;
  // The same segment with its document count, for a segment made by Index::new_segment (max_doc 0,
  // no deletes); anything else is a programming error (std::logic_error).
  Segment with_max_doc(std::uint32_t max_doc) const;

 private:
  Index index_;
  SegmentMeta meta_;
};

class IndexBuilder {
 public:
  // No schema; block size 16384, lz4, dedicated compression thread; default tokenizers.
  IndexBuilder();

  IndexBuilder& schema(Schema schema) {
    schema_ = std::move(schema);
    return *this;
  }
  IndexBuilder& settings(IndexSettings settings) {
    settings_ = settings;
    return *this;
  }
  IndexBuilder& tokenizers(TokenizerManager manager) {
    tokenizers_ = std::move(manager);
    return *this;
  }
  IndexBuilder& fast_field_tokenizers(TokenizerManager manager) {
    fast_field_tokenizers_ = std::move(manager);
    return *this;
  }

  const std::optional<Schema>& get_schema() const { return schema_; }
  const IndexSettings& get_settings() const { return settings_; }
  const TokenizerManager& get_tokenizers() const { return tokenizers_; }
  const TokenizerManager& get_fast_field_tokenizers() const { return fast_field_tokenizers_; }

 private:
  std::optional<Schema> schema_;
  IndexSettings settings_;
  TokenizerManager tokenizers_;
  TokenizerManager fast_field_tokenizers_;
};

}  // namespace quarrix
