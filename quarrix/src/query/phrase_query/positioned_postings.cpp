#include "quarrix/src/query/phrase_query/positioned_postings.hpp"

#include "quarrix/src/postings/inverted_index_reader.hpp"

namespace quarrix {

Result<PositionedPostings> PositionedPostings::open(const InvertedIndexReader& index, const TermInfo& info,
                                                    std::uint32_t max_doc) {
  auto postings = index.read_block_postings(info, RecordOption::WithFreqsAndPositions, max_doc);
  if (!postings) return fail(QuarrixError(std::move(postings.error())));
  std::optional<PositionReader> positions;
  if (index.record_option() == RecordOption::WithFreqsAndPositions) {
    auto bytes = index.positions_file().read_bytes_slice(info.positions_range.start, info.positions_range.end);
    if (!bytes) return fail(QuarrixError(std::move(bytes.error())));
    auto reader = PositionReader::open(std::move(*bytes));
    if (!reader) return fail(QuarrixError(std::move(reader.error())));
    positions.emplace(std::move(*reader));
  }
  return PositionedPostings(std::move(*postings), std::move(positions));
}

void PositionedPostings::fail_with(IoError error) {
  if (!error_) error_ = std::move(error);
  postings_.close();
  slot_ = 0;
}

void PositionedPostings::next_block() {
  slot_ = 0;
  if (auto st = postings_.skip_step(); !st) return fail_with(std::move(st.error()));
  if (auto st = postings_.load_block(); !st) fail_with(std::move(st.error()));
}

DocId PositionedPostings::advance() {
  if (slot_ == 127) {
    next_block();
  } else {
    ++slot_;
  }
  return doc();
}

DocId PositionedPostings::seek(DocId target) {
  const auto& docs = postings_.doc_slots();
  if (docs[slot_] >= target) return docs[slot_];
  slot_ = (slot_ < 126 ? slot_ : 126) + 1;
  if (docs[slot_] >= target) return docs[slot_];
  auto slot = postings_.seek(target);
  if (!slot) {
    fail_with(std::move(slot.error()));
    return TERMINATED_DOC;
  }
  slot_ = *slot;
  return doc();
}

SeekOutcome PositionedPostings::seek_exact(DocId target) {
  if (target > MAX_VALID_DOC) return SeekOutcome::not_found(target);
  DocId d = doc();
  if (d < target) d = seek(target);
  return d == target ? SeekOutcome::found(target) : SeekOutcome::not_found(d);
}

bool PositionedPostings::read_positions(std::uint32_t shift, std::vector<std::uint32_t>& out) {
  if (!positions_ || doc() == TERMINATED_DOC) return true;
  auto st = quarrix::read_positions(&*positions_, postings_.skip_reader().position_offset(),
                                    postings_.freqs().subspan(0, slot_ + 1), shift, out);
  if (!st) {
    fail_with(std::move(st.error()));
    return false;
  }
  return true;
}

}  // namespace quarrix
