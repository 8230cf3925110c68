#pragma once
// The read-only handle on one committed segment: its composite files, fast fields, field norms, document
// store file and alive documents, and a cache of per-field inverted-index readers. Immutable once open
// (apart from the cache) and shared freely between threads.
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "quarrix/src/directory/composite_file.hpp"
#include "quarrix/src/fieldnorm/fieldnorm_reader.hpp"
#include "quarrix/src/index/alive_set.hpp"
#include "quarrix/src/index/fast_field_readers.hpp"
#include "quarrix/src/index/index.hpp"
#include "quarrix/src/postings/inverted_index_reader.hpp"

namespace quarrix {

class SegmentReader {
 public:
  // Reads only footers, tables of contents, the fast-field name index, the store's skip index and the
  // deletes file, and checks the meta's document counts against them (segment_doc_counts.hpp); no
  // checksum is compared. `extra_alive` is
  // intersected with the segment's own alive set.
  static Result<std::shared_ptr<const SegmentReader>> open(const Segment& segment,
                                                           std::optional<AliveSet> extra_alive = std::nullopt);

  const SegmentId& segment_id() const { return segment_id_; }
  std::optional<Opstamp> delete_opstamp() const { return delete_opstamp_; }
  std::uint32_t max_doc() const { return max_doc_; }
  std::uint32_t num_docs() const { return num_docs_; }
  const std::optional<AliveSet>& alive_set() const { return alive_set_; }
  bool is_deleted(DocId doc) const { return alive_set_ && !alive_set_->is_alive(doc); }
  const FastFieldReaders& fast_fields() const { return fast_fields_; }
  const CompositeFile& fieldnorms() const { return *fieldnorms_; }
  const FileSlice& store_file() const { return store_file_; }
  const Schema& schema() const { return *schema_; }

  // The shared inverted index of a field; fields without index data give an empty (uncached) reader.
  Result<std::shared_ptr<const InvertedIndexReader>> inverted_index(Field field) const;
  // The field's norms; SchemaError when the segment holds none for it.
  Result<FieldNormReader> field_norm_reader(Field field) const;

  SegmentReader(SegmentId id, std::optional<Opstamp> delete_opstamp, std::uint32_t max_doc,
                std::optional<AliveSet> alive, CompositeFile termdict, CompositeFile postings,
                CompositeFile positions, FastFieldReaders fast_fields, std::shared_ptr<const CompositeFile> fieldnorms,
                FileSlice store_file, std::shared_ptr<const Schema> schema);

 private:
  SegmentId segment_id_;
  std::optional<Opstamp> delete_opstamp_;
  std::uint32_t max_doc_;
  std::uint32_t num_docs_;
  std::optional<AliveSet> alive_set_;
  CompositeFile termdict_composite_;
  CompositeFile postings_composite_;
  CompositeFile positions_composite_;
  FastFieldReaders fast_fields_;
  std::shared_ptr<const CompositeFile> fieldnorms_;
  FileSlice store_file_;
  std::shared_ptr<const Schema> schema_;
  mutable std::shared_mutex cache_mutex_;
  mutable std::unordered_map<std::uint32_t, std::shared_ptr<const InvertedIndexReader>> cache_;
};

}  // namespace quarrix
