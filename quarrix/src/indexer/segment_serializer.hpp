#pragma once
// The open outputs of one new segment: the document store, the fast-field file, the fieldnorm composite
// file and the three inverted-index files. Finishing takes the last three out one by one; merging
// writes through them in place. close() finishes whatever is still held, the document store last.

#include <cstdint>
#include <memory>
#include <optional>

#include "quarrix/src/directory/composite_file_writer.hpp"
#include "quarrix/src/directory/write_handle.hpp"
#include "quarrix/src/error/quarrix_error.hpp"
#include "quarrix/src/index/index.hpp"
#include "quarrix/src/postings/field_postings_serializer.hpp"
#include "quarrix/src/store/store_writer.hpp"

namespace quarrix {

class SegmentSerializer {
 public:
  // Opens ".store" (its writer set up from the index settings: compressor, block size and the
  // compressor thread), then ".fast", ".fieldnorm", ".term", ".idx" and ".pos". A file that cannot be
  // created is an OpenWriteError; a compressor thread that cannot be started an IoError. Outputs
  // opened before a failure are dropped unfinished.
  static Result<SegmentSerializer> open(Segment segment);
  // The same with a store writer made by the caller (its file belongs to `segment`).
  static Result<SegmentSerializer> open_with_store(Segment segment, std::unique_ptr<StoreWriter> store);

  SegmentSerializer(SegmentSerializer&&) noexcept = default;
  SegmentSerializer& operator=(SegmentSerializer&&) noexcept = default;

  const Segment& segment() const { return segment_; }
  StoreWriter& store_writer() { return *store_; }
  const StoreWriter& store_writer() const { return *store_; }

  // Each output is taken out at most once. Taking the fieldnorm file again yields nothing; taking (or
  // using in place) the postings or fast-field output once it is gone is a caller fault
  // (std::logic_error "postings_serializer already taken" / "fast_field_write already taken").
  std::optional<CompositeFileWriter> take_fieldnorms_serializer();
  InvertedIndexSerializer take_postings_serializer();
  WriteHandle take_fast_field_write();
  InvertedIndexSerializer& postings_serializer();
  WriteHandle& fast_field_write();
  bool has_fieldnorms_serializer() const { return fieldnorms_.has_value(); }
  bool has_postings_serializer() const { return postings_.has_value(); }
  bool has_fast_field_write() const { return fast_.has_value(); }

  // Closes, in this order, the fieldnorm file, the fast-field file and the inverted-index files that
  // are still held, then the document store. The first failure stops it (IoError); what is left open is
  // dropped unfinished.
  Status close() &&;

 private:
  SegmentSerializer(Segment segment, std::unique_ptr<StoreWriter> store) : store_(std::move(store)), segment_(std::move(segment)) {}

  std::unique_ptr<StoreWriter> store_;
  std::optional<WriteHandle> fast_;
  std::optional<CompositeFileWriter> fieldnorms_;
  std::optional<InvertedIndexSerializer> postings_;
  Segment segment_;
};

inline Result<SegmentSerializer> open_segment_serializer(Segment segment) {
  return SegmentSerializer::open(std::move(segment));
}
inline Status close_segment_serializer(SegmentSerializer serializer) { return std::move(serializer).close(); }
// Flushes the output and completes the file with its footer.
inline IoStatus terminate_component_writer(WriteHandle writer) { return writer.terminate(); }

}  // namespace quarrix
