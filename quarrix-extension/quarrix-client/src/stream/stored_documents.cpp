/*
 * Finds a document's bytes in a segment's block store and decodes them into field values. A
 * fetcher keeps one block with its checkpoint and segment, and goes back to the store only when an
 * address falls outside them. It holds a pointer to the searcher, which must outlive it.
 */
#include "quarrix-extension/quarrix-client/src/stream/stored_documents.hpp"

#include <string>

#include "quarrix/src/store/store_reader.hpp"

namespace quarrix::client {

Result<DocumentFields> decode_stored_document(std::span<const std::uint8_t> bytes, std::uint32_t store_version) {
  auto fields = decode_document(bytes, static_cast<std::uint8_t>(store_version));
  if (!fields) return fail(QuarrixError(fields.error()));
  for (const auto& entry : *fields) {
    // Field id 65535 passes and 65536 is refused.
    if (entry.first > 0xFFFF) return fail(QuarrixError::internal_error("internal panic: support only up to u16::MAX field ids"));
  }
  return std::move(*fields);
}

Result<DocumentFields> searcher_doc(const Searcher& searcher, DocAddress address) {
  StoredDocumentFetcher fetcher(searcher);
  return fetcher.fetch(address);
}

Result<DocumentFields> StoredDocumentFetcher::fetch(DocAddress address) {
  auto bytes = fetch_bytes(address);
  if (!bytes) return fail(bytes.error());
  return decode_stored_document(bytes->as_slice(), store_version(address.segment_ord));
}

std::uint8_t StoredDocumentFetcher::store_version(std::uint32_t segment_ord) const {
  return static_cast<std::uint8_t>(searcher_->store_reader(segment_ord).doc_store_version());
}

Result<OwnedBytes> StoredDocumentFetcher::fetch_bytes(DocAddress address) {
  const StoreReader& store = searcher_->store_reader(address.segment_ord);
  const DocId doc = address.doc_id;
  const bool cached = block_ && segment_ == address.segment_ord && doc >= checkpoint_.doc_start &&
                      doc < checkpoint_.doc_end;
  if (!cached) {
    // Cleared before the lookup, so a failed seek or read cannot leave a block paired with the
    // wrong checkpoint.
    block_.reset();
    auto checkpoint = store.seek(doc);
    if (!checkpoint || doc < checkpoint->doc_start || doc >= checkpoint->doc_end) {
      return fail(QuarrixError::invalid_argument("Failed to lookup Doc #" + std::to_string(doc) + "."));
    }
    auto block = store.read_block(*checkpoint);
    if (!block) return fail(QuarrixError(block.error()));
    segment_ = address.segment_ord;
    checkpoint_ = *checkpoint;
    block_ = std::move(*block);
  }
  // The block counts from its own first document: document 130 in a block starting at 100 is
  // number 30.
  return document_in_block(*block_, doc - checkpoint_.doc_start);
}

}  // namespace quarrix::client
