#pragma once
// Writes one term's postings at a time: every 128 documents a bit-packed block (differences minus
// one, frequencies minus one) and its skip entry; at the term's close the VInt-coded tail block, with
// the skip length and skip entries in front when the term has at least one full block.

#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "quarrix/common/doc_id.hpp"
#include "quarrix/src/fieldnorm/fieldnorm_reader.hpp"
#include "quarrix/src/postings/record_option.hpp"

namespace quarrix {

class PostingsSerializer {
 public:
  // With both a fieldnorm reader and a BM25 normalisation table (norm by fieldnorm id), each skip entry
  // carries the block-max fieldnorm id and term frequency; otherwise 0, 0.
  explicit PostingsSerializer(RecordOption option, const FieldNormReader* fieldnorms = nullptr,
                              const std::array<float, 256>* bm25_norms = nullptr)
      : option_(option), fieldnorms_(fieldnorms), norms_(bm25_norms) {}

  // Readies the serializer for a term written with other options; what it buffered is dropped and its
  // buffers are kept for reuse.
  void start_term(RecordOption option, const FieldNormReader* fieldnorms, const std::array<float, 256>* bm25_norms);
  // Documents of a term in strictly ascending order.
  void write_doc(DocId doc, std::uint32_t term_freq) {
    if (len_ >= 128) throw std::logic_error("postings block buffer overflow");
    docs_[len_] = doc;
    freqs_[len_] = term_freq;
    if (++len_ == 128) write_block();
  }
  // Appends the term's postings bytes to `out` and readies the serializer for the next term.
  void close_term(std::vector<std::uint8_t>& out);

 private:
  void write_block();

  RecordOption option_;
  const FieldNormReader* fieldnorms_;
  const std::array<float, 256>* norms_;
  std::array<DocId, 128> docs_{};
  std::array<std::uint32_t, 128> freqs_{};
  std::size_t len_ = 0;
  bool has_previous_block_ = false;
  DocId last_block_doc_ = 0;
  std::vector<std::uint8_t> skip_;
  std::vector<std::uint8_t> blocks_;
};

}  // namespace quarrix
