#pragma once
// Stored documents of a searcher, fetched by address through the document store's skip index.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quarrix/ownedbytes/owned_bytes.hpp"
#include "quarrix/src/error/quarrix_error.hpp"
#include "quarrix/src/index/searcher.hpp"
#include "quarrix/src/query/query.hpp"
#include "quarrix/src/schema/value_codec.hpp"
#include "quarrix/src/store/checkpoint.hpp"

namespace quarrix::client {

// The stored document at `address`, its values decoded. InvalidArgument "Failed to lookup Doc #{}."
// when the skip index has no block for it; the store's I/O error for an unreadable block; the
// deserialize error for bytes that end early or hold a bad value; InternalError "internal panic:
// support only up to u16::MAX field ids" for a field id above 65535.
Result<DocumentFields> searcher_doc(const Searcher& searcher, DocAddress address);

// Fetches documents in address order, keeping the last block it read so that consecutive documents of
// one block cost one skip-index seek and one block read.
class StoredDocumentFetcher {
 public:
  explicit StoredDocumentFetcher(const Searcher& searcher) : searcher_(&searcher) {}
  Result<DocumentFields> fetch(DocAddress address);
  // The document's stored bytes (sharing the block), with the same lookup errors as `fetch`.
  Result<OwnedBytes> fetch_bytes(DocAddress address);
  // The document encoding version of the segment's store.
  std::uint8_t store_version(std::uint32_t segment_ord) const;

 private:
  const Searcher* searcher_;
  std::optional<std::uint32_t> segment_;
  Checkpoint checkpoint_;
  std::optional<OwnedBytes> block_;
};

// Decodes one document's bytes as the store of `store_version` wrote them.
Result<DocumentFields> decode_stored_document(std::span<const std::uint8_t> bytes, std::uint32_t store_version);

}  // namespace quarrix::client
