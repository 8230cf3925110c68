/*
 * Opens a segment as a merge source in three stages: the checksums of its files, the reader's own
 * opening, then a walk through the document store. The first failure ends the work and is
 * returned, so a caller gets a reader only when all three stages passed. The price is reading the
 * component files in full and decoding each store block before the merge begins.
 */
#include "quarrix/src/indexer/merge_source_check.hpp"

#include <string>

#include "quarrix/src/directory/footer.hpp"
#include "quarrix/src/store/store_reader.hpp"

namespace quarrix {
namespace {

QuarrixError corruption(const Segment& segment, SegmentComponent component, const std::string& what) {
  return QuarrixError(DataCorruption(segment.component_path(component),
                                     "segment " + segment.id().uuid_string() + ": " + what + "; it is not merged"));
}

// A positions file is left out when no field records positions; a deletes file when none is recorded
// or the record counts no deleted document. Whether that may be is SegmentReader::open's to judge.
bool may_be_missing(SegmentComponent component) {
  return component == SegmentComponent::Positions || component == SegmentComponent::Delete;
}

Status check_checksum(const Segment& segment, SegmentComponent component) {
  // Without a deletes record in the meta, the file is not even looked for.
  if (component == SegmentComponent::Delete && !segment.meta().deletes()) return {};
  auto body = segment.open_read(component);
  if (!body) {
    // Only absence is excused, and only for these two components; another open error on the same
    // file still fails the segment.
    if (body.error().kind() == OpenReadError::Kind::FileDoesNotExist && may_be_missing(component)) return {};
    return fail(QuarrixError(std::move(body.error())));
  }
  auto recorded = segment.footer_crc(component);
  if (!recorded) return fail(QuarrixError(std::move(recorded.error())));
  auto bytes = body->read_bytes();
  if (!bytes) return fail(QuarrixError(std::move(bytes.error())));
  const std::uint32_t actual = body_crc32(bytes->as_slice());
  if (actual == *recorded) return {};
  return fail(corruption(segment, component,
                         "the checksum " + std::to_string(actual) + " of " +
                             segment.component_path(component).string() + " differs from the " +
                             std::to_string(*recorded) + " its footer records"));
}

// Every block of the store, decoded, against its checkpoint; the checkpoints against the block data
// and the segment's document count.
Status check_store_blocks(const Segment& segment, const SegmentReader& reader) {
  const auto broken = [&](const std::string& what) { return fail(corruption(segment, SegmentComponent::Store, what)); };
  auto store = StoreReader::open(reader.store_file(), 0);
  if (!store) return broken("the document store does not open: " + store.error().text());
  // Where the next checkpoint has to start. Documents 0 to 10 followed by 10 to 25 pass, while 0
  // to 10 followed by 12 to 25 fail at the second, because 12 is not 10.
  std::uint32_t next_doc = 0;
  std::uint64_t next_byte = 0;
  for (const Checkpoint& c : store->block_checkpoints()) {
    // A checkpoint without documents is refused here, but an empty byte range gets past this test
    // and is left to the decoding below.
    if (c.doc_start != next_doc || c.doc_end <= c.doc_start || c.byte_start != next_byte || c.byte_end < c.byte_start) {
      return broken("the document store's checkpoint of documents " + std::to_string(c.doc_start) + " to " +
                    std::to_string(c.doc_end) + " does not follow the one before");
    }
    next_doc = c.doc_end;
    next_byte = c.byte_end;
    auto block = store->read_block(c);
    if (!block) {
      return broken("the document store's block of documents " + std::to_string(c.doc_start) + " to " +
                    std::to_string(c.doc_end) + " does not decode: " + block.error().text());
    }
    const std::uint32_t held = c.doc_end - c.doc_start;
    for (std::uint32_t position = 0; position <= held; ++position) {
      // One past the last document must be refused: the block holds no more than its checkpoint names.
      auto doc = document_in_block(*block, position);
      // With 3 documents named, positions 0 to 2 must give one and position 3 must not; a block
      // with too few or too many fails alike.
      if (doc.has_value() == (position < held)) continue;
      return broken("the document store's block of documents " + std::to_string(c.doc_start) + " to " +
                    std::to_string(c.doc_end) + " holds another number of documents" +
                    (doc ? std::string() : ": " + doc.error().text()));
    }
  }
  // The loop compares neighbours only, so bytes after the last checkpoint show up here. A store
  // without checkpoints leaves both counters at 0 and passes only with no block bytes and a
  // max_doc of 0.
  if (next_byte != store->block_data().len()) {
    return broken("the document store's checkpoints end at byte " + std::to_string(next_byte) + " of its " +
                  std::to_string(store->block_data().len()) + " bytes of blocks");
  }
  if (next_doc != reader.max_doc()) {
    return broken("meta.json counts " + std::to_string(reader.max_doc()) + " documents where the document store holds " +
                  std::to_string(next_doc));
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<const SegmentReader>> open_checked_merge_source(const Segment& segment,
                                                                       std::optional<AliveSet> extra_alive) {
  // Checksums come first, so the reader and the block decoder work on files whose bodies already
  // matched their footers.
  for (SegmentComponent component : kAllSegmentComponents) {
    if (auto st = check_checksum(segment, component); !st) return fail(std::move(st.error()));
  }
  auto reader = SegmentReader::open(segment, std::move(extra_alive));
  if (!reader) return reader;
  // The store check needs the open reader for its store file and max_doc, so it has to come last.
  if (auto st = check_store_blocks(segment, **reader); !st) return fail(std::move(st.error()));
  return reader;
}

}  // namespace quarrix
