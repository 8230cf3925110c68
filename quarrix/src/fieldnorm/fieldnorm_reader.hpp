#pragma once
// The fieldnorm id of each document of one field: one byte per document, or one id for all.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "quarrix/common/doc_id.hpp"
#include "quarrix/ownedbytes/owned_bytes.hpp"

namespace quarrix {

class FieldNormReader {
 public:
  explicit FieldNormReader(OwnedBytes ids) : ids_(std::move(ids)) {}
  static FieldNormReader constant(std::uint8_t id) {
    FieldNormReader r{OwnedBytes()};
    r.constant_ = true;
    r.id_ = id;
    return r;
  }

  // A document at or past the end of the per-document ids is a broken contract.
  // The check's message is built out of line so that the lookup stays small enough to inline.
  std::uint8_t fieldnorm_id(DocId doc) const {
    if (constant_) return id_;
    if (doc >= ids_.len()) [[unlikely]] out_of_bounds(doc);
    return ids_[doc];
  }

 private:
  [[noreturn, gnu::cold, gnu::noinline]] void out_of_bounds(DocId doc) const {
    throw std::out_of_range("index out of bounds: the len is " + std::to_string(ids_.len()) + " but the index is " +
                            std::to_string(doc));
  }

  OwnedBytes ids_;
  bool constant_ = false;
  std::uint8_t id_ = 0;
};

}  // namespace quarrix
