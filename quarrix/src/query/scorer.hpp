#pragma once
// Scorer: a DocSet that also scores its current document. Concrete kinds are `final` so that
// compositions can hold them by value (templates over the member kind) and call them without an
// indirect call; the virtual interface serves the places that take any scorer.
//
// Run-time kind tests go through `dynamic_cast`: `scorer_as<T>` borrows, `take_scorer_as<T>` takes
// ownership when the kind matches and leaves the pointer untouched otherwise.

#include <memory>

#include "quarrix/src/query/doc_set.hpp"

namespace quarrix {

class Scorer : public DocSet {
 public:
  // The score of the current document; called only while it is not TERMINATED_DOC.
  virtual Score score() = 0;
};

template <typename T>
T* scorer_as(Scorer& scorer) {
  return dynamic_cast<T*>(&scorer);
}
template <typename T>
const T* scorer_as(const Scorer& scorer) {
  return dynamic_cast<const T*>(&scorer);
}
template <typename T>
bool scorer_is(const Scorer& scorer) {
  return dynamic_cast<const T*>(&scorer) != nullptr;
}
template <typename T>
std::unique_ptr<T> take_scorer_as(std::unique_ptr<Scorer>& scorer) {
  if (T* t = dynamic_cast<T*>(scorer.get())) {
    (void)scorer.release();
    return std::unique_ptr<T>(t);
  }
  return nullptr;
}

// The scorer without documents.
class EmptyScorer final : public Scorer {
 public:
  DocId advance() override { return TERMINATED_DOC; }
  DocId seek(DocId) override { return TERMINATED_DOC; }
  SeekOutcome seek_exact(DocId) override { return SeekOutcome::not_found(TERMINATED_DOC); }
  std::size_t fill_buffer(DocBuffer) override { return 0; }
  DocId doc() const override { return TERMINATED_DOC; }
  std::uint32_t size_hint() const override { return 0; }
  std::uint64_t cost() const override { return 0; }
  std::uint32_t count(const AliveSet&) override { return 0; }
  std::uint32_t count_including_deleted() override { return 0; }
  Score score() override { return 0.0F; }
};

}  // namespace quarrix
