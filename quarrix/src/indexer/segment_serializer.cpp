/*
 * Creates the component files of a new segment, hands their writers out and closes what is left.
 * SegmentSerializer::open sets up the store writer from the index settings and passes it to
 * open_with_store, which opens the other five files. Each of these outputs sits in an optional,
 * and an empty optional means it was taken or already finished. Taking one moves it out and resets
 * the optional, so close, which consumes the serializer, has only the remaining ones and the store
 * to finish.
 */
#include "quarrix/src/indexer/segment_serializer.hpp"

#include <filesystem>
#include <stdexcept>
#include <vector>
#include <system_error>

namespace quarrix {

namespace {

Result<WriteHandle> open_component(const Segment& segment, SegmentComponent component) {
  auto opened = segment.open_write(component);
  if (!opened) return fail(QuarrixError(std::move(opened.error())));
  return std::move(*opened);
}

// Registers the components a serializer is about to create (the store too unless it is already open) in
// one update of the managed list: each open would otherwise rewrite and sync the list once. A failure is
// left to the opens, which then register their own file and report it as before.
void register_components(const Segment& segment, bool with_store) {
  std::vector<std::filesystem::path> paths;
  for (SegmentComponent component : {SegmentComponent::Store, SegmentComponent::FastFields, SegmentComponent::FieldNorms,
                                     SegmentComponent::Terms, SegmentComponent::Postings, SegmentComponent::Positions}) {
    // The list holds six paths when with_store is true and five when the store file is already
    // open.
    if (with_store || component != SegmentComponent::Store) paths.push_back(segment.component_path(component));
  }
  (void)segment.index().directory().register_managed_files(paths);
}

Status as_status(IoStatus st) {
  if (!st) return fail(QuarrixError(std::move(st.error())));
  return {};
}

}  // namespace

Result<SegmentSerializer> SegmentSerializer::open(Segment segment) {
  register_components(segment, true);
  auto store_out = open_component(segment, SegmentComponent::Store);
  if (!store_out) return fail(store_out.error());
  const IndexSettings& settings = segment.index().settings();
  std::unique_ptr<StoreWriter> store;
  try {
    store = std::make_unique<StoreWriter>(std::move(*store_out), settings.docstore_compression,
                                          static_cast<std::size_t>(settings.docstore_blocksize),
                                          settings.docstore_compress_dedicated_thread);
  } catch (const std::system_error& e) {
    // Constructing the StoreWriter reports failure by exception; only std::system_error is turned
    // into an IoError with its code, other exceptions pass through.
    return fail(QuarrixError(IoError(IoErrorKind::Other, e.what(), e.code().value())));
  }
  return open_with_store(std::move(segment), std::move(store));
}

Result<SegmentSerializer> SegmentSerializer::open_with_store(Segment segment, std::unique_ptr<StoreWriter> store) {
  SegmentSerializer serializer(std::move(segment), std::move(store));
  // The segment parameter has been moved from, so the opens below go through the serializer's own
  // copy.
  const Segment& seg = serializer.segment_;
  register_components(seg, false);
  auto fast = open_component(seg, SegmentComponent::FastFields);
  if (!fast) return fail(fast.error());
  serializer.fast_.emplace(std::move(*fast));
  auto fieldnorms = open_component(seg, SegmentComponent::FieldNorms);
  if (!fieldnorms) return fail(fieldnorms.error());
  serializer.fieldnorms_.emplace(std::move(*fieldnorms));
  // The three inverted-index handles wait in locals because their serializer is built from all of
  // them at once; postings_ stays empty until the last one has opened.
  auto terms = open_component(seg, SegmentComponent::Terms);
  if (!terms) return fail(terms.error());
  auto postings = open_component(seg, SegmentComponent::Postings);
  if (!postings) return fail(postings.error());
  auto positions = open_component(seg, SegmentComponent::Positions);
  if (!positions) return fail(positions.error());
  serializer.postings_.emplace(std::move(*terms), std::move(*postings), std::move(*positions));
  return serializer;
}

std::optional<CompositeFileWriter> SegmentSerializer::take_fieldnorms_serializer() {
  std::optional<CompositeFileWriter> taken = std::move(fieldnorms_);
  // A moved-from optional still holds a value, so without this reset has_fieldnorms_serializer
  // would stay true and close would finish an emptied writer.
  fieldnorms_.reset();
  return taken;
}

InvertedIndexSerializer& SegmentSerializer::postings_serializer() {
  if (!postings_) throw std::logic_error("postings_serializer already taken");
  return *postings_;
}

WriteHandle& SegmentSerializer::fast_field_write() {
  if (!fast_) throw std::logic_error("fast_field_write already taken");
  return *fast_;
}

InvertedIndexSerializer SegmentSerializer::take_postings_serializer() {
  // Going through the accessor makes a second take throw before anything is moved.
  InvertedIndexSerializer taken = std::move(postings_serializer());
  postings_.reset();
  return taken;
}

WriteHandle SegmentSerializer::take_fast_field_write() {
  WriteHandle taken = std::move(fast_field_write());
  fast_.reset();
  return taken;
}

Status SegmentSerializer::close() && {
  // Each output leaves its optional before its close result is known, so a failed one is no longer
  // held.
  if (fieldnorms_) {
    CompositeFileWriter fieldnorms = std::move(*fieldnorms_);
    fieldnorms_.reset();
    if (auto st = fieldnorms.close(); !st) return as_status(std::move(st));
  }
  if (fast_) {
    if (auto st = take_fast_field_write().terminate(); !st) return as_status(std::move(st));
  }
  if (postings_) {
    if (auto st = take_postings_serializer().close(); !st) return st;
  }
  // store_ has no emptiness check, unlike the others: a caller of open_with_store must pass a
  // non-null writer.
  return as_status(store_->close());
}

}  // namespace quarrix
