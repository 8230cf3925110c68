/*
 * Compares the document counts recorded in the metadata with what a segment's files hold, and
 * reports the first disagreement as data corruption. One check covers fast fields, fieldnorms and
 * the document store; the other opens the deletes file and returns its alive set only if documents
 * are really deleted. Both take max_doc from the segment's meta as the figure the files must
 * match.
 */
#include "quarrix/src/index/segment_doc_counts.hpp"

#include <string>

namespace quarrix {
namespace {

// The error's path is that of the component that disagrees, while the text names the segment.
QuarrixError disagreement(const Segment& segment, SegmentComponent component, const std::string& what) {
  return QuarrixError(DataCorruption(segment.component_path(component),
                                     "segment " + segment.id().uuid_string() + ": " + what));
}

std::string counts(const Segment& segment) {
  return "meta.json counts " + std::to_string(segment.meta().max_doc()) + " documents";
}

}  // namespace

Status check_document_count(const Segment& segment, std::uint32_t fast_field_rows, const CompositeFile& fieldnorms,
                            const StoreReader& store) {
  const std::uint32_t max_doc = segment.meta().max_doc();
  if (fast_field_rows != max_doc) {
    return fail(disagreement(segment, SegmentComponent::FastFields,
                             counts(segment) + " where its fast fields hold " + std::to_string(fast_field_rows)));
  }
  const std::uint32_t fields = static_cast<std::uint32_t>(segment.index().schema().num_fields());
  for (std::uint32_t field = 0; field < fields; ++field) {
    auto section = fieldnorms.open_read(field);
    if (!section) return fail(QuarrixError(std::move(section.error())));
    // A field without a fieldnorm section passes; where there is one, its length in bytes is its
    // number of documents.
    if (*section && (*section)->len() != max_doc) {
      return fail(disagreement(segment, SegmentComponent::FieldNorms,
                               counts(segment) + " where the fieldnorms of field " + std::to_string(field) +
                                   " hold " + std::to_string((*section)->len())));
    }
  }
  // Ids run from 0 to max_doc - 1. For a max_doc of 10, seeking 10 must find nothing and seeking 9
  // must find a checkpoint.
  if (const auto beyond = store.seek(max_doc)) {
    return fail(disagreement(segment, SegmentComponent::Store,
                             counts(segment) + " where its document store holds documents up to " +
                                 std::to_string(beyond->doc_end)));
  }
  // Without the test for 0, max_doc - 1 would wrap round to 4294967295 and an empty segment would
  // be refused.
  if (max_doc > 0 && !store.seek(max_doc - 1)) {
    return fail(disagreement(segment, SegmentComponent::Store,
                             counts(segment) + " where its document store holds fewer"));
  }
  return {};
}

Result<std::optional<AliveSet>> open_own_alive_set(const Segment& segment) {
  const SegmentMeta& meta = segment.meta();
  if (!meta.deletes()) return std::optional<AliveSet>{};
  const std::uint32_t deleted = meta.deletes()->num_deleted_docs;
  auto del = segment.open_read(SegmentComponent::Delete);
  if (!del) {
    // A record of no deleted document needs no file.
    if (deleted == 0 && del.error().kind() == OpenReadError::Kind::FileDoesNotExist) return std::optional<AliveSet>{};
    // With deletions recorded, a missing file is an error too: ignoring it would bring deleted
    // documents back.
    return fail(QuarrixError(std::move(del.error())));
  }
  auto bytes = del->read_bytes();
  if (!bytes) return fail(QuarrixError(std::move(bytes.error())));
  auto set = AliveSet::open(std::move(*bytes));
  if (!set) return fail(QuarrixError(std::move(set.error())));
  const std::uint32_t max_doc = meta.max_doc();
  // Has to precede the subtraction below, which makes sense only for a set spanning exactly
  // max_doc documents.
  if (set->bit_count() != max_doc) {
    return fail(disagreement(segment, SegmentComponent::Delete,
                             counts(segment) + " where its deletes file holds " + std::to_string(set->bit_count())));
  }
  // Bits beyond the stored words count as deleted, so a short file disagrees here too.
  const std::uint32_t dead = max_doc - set->alive_count();
  // With a max_doc of 10 and 7 alive, 3 are dead, and the meta must record 3.
  if (dead != deleted) {
    return fail(disagreement(segment, SegmentComponent::Delete,
                             "meta.json counts " + std::to_string(deleted) + " deleted documents where its deletes file marks " +
                                 std::to_string(dead)));
  }
  // A file that marks nothing deleted is still verified, then dropped, so callers see the same
  // result as for a segment without deletes.
  if (deleted == 0) return std::optional<AliveSet>{};
  return std::optional<AliveSet>(std::move(*set));
}

}  // namespace quarrix
