#pragma once
// A scorer over a doc set that gives every document one fixed score.

#include <utility>

#include "quarrix/common/bit_set_doc_set.hpp"
#include "quarrix/src/query/scorer.hpp"

namespace quarrix {

// `Docs` is any cursor with advance, seek, doc, fill_buffer, size_hint, cost and
// count_including_deleted (a DocSet kind, or the bit-set cursor).
template <typename Docs>
class ConstantScorer final : public Scorer {
 public:
  ConstantScorer(Docs docs, Score score) : docs_(std::move(docs)), score_(score) {}

  DocId advance() override { return docs_.advance(); }
  DocId seek(DocId target) override { return docs_.doc() >= target ? docs_.doc() : docs_.seek(target); }
  std::size_t fill_buffer(DocBuffer buffer) override { return docs_.fill_buffer(buffer); }
  DocId doc() const override { return docs_.doc(); }
  std::uint32_t size_hint() const override { return docs_.size_hint(); }
  std::uint64_t cost() const override { return docs_.cost(); }
  std::uint32_t count_including_deleted() override { return docs_.count_including_deleted(); }
  Score score() override { return score_; }

  Docs& docs() { return docs_; }

 private:
  Docs docs_;
  Score score_;
};

using BitSetScorer = ConstantScorer<BitSetDocSet>;

}  // namespace quarrix
