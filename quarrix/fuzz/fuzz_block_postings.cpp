// One term's postings: a document count, the field's and the caller's record options and a segment
// size from the first bytes, the postings after them. Decoding runs block by block and by rising
// seeks; each seek must stand at or after its target (an abort otherwise, which libFuzzer reports).
#include <cstdlib>

#include "quarrix/fuzz/fuzz_input.hpp"
#include "quarrix/src/postings/block_segment_postings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quarrix::fuzz::FuzzInput in(data, size);
  const std::uint32_t doc_freq = in.u32() % 100000;
  const auto field = static_cast<quarrix::RecordOption>(in.byte() % 3);
  const auto requested = static_cast<quarrix::RecordOption>(in.byte() % 3);
  const std::uint64_t limit = std::uint64_t{in.u32()} + 1;
  const quarrix::OwnedBytes bytes = in.owned_rest();
  auto walk = quarrix::BlockSegmentPostings::open(bytes, doc_freq, field, requested, limit);
  for (int i = 0; walk && i < 2000 && !walk->docs().empty(); ++i) {
    for (std::size_t k = 0; k < walk->docs().size(); ++k) {
      if (walk->docs()[k] >= limit) std::abort();
      (void)walk->freqs()[k];
    }
    if (!walk->advance()) break;
  }
  auto seeks = quarrix::BlockSegmentPostings::open(bytes, doc_freq, field, requested, limit);
  std::uint64_t target = 0;
  for (int i = 0; seeks && i < 2000 && target < quarrix::TERMINATED_DOC; ++i) {
    auto slot = seeks->seek(static_cast<quarrix::DocId>(target));
    if (!slot) break;
    const quarrix::DocId doc = seeks->doc_slots()[*slot];
    if (doc < target) std::abort();
    if (doc == quarrix::TERMINATED_DOC) break;
    target = std::uint64_t{doc} + 1 + (i % 7) * 50;
  }
  return 0;
}
