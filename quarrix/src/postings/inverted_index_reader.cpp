/*
 * Opens the parts of a field's index and hands out the bytes of single terms. A TermInfo from the
 * dictionary names the ranges, which are checked against the file slice before being read;
 * postings then go to a block decoder, while positions come back undecoded. Damaged input is
 * reported through IoResult rather than by exceptions.
 */
#include "quarrix/src/postings/inverted_index_reader.hpp"

#include <stdexcept>

namespace quarrix {

IoResult<std::shared_ptr<const InvertedIndexReader>> InvertedIndexReader::open(const FileSlice& termdict_file,
                                                                               const FileSlice& postings_file,
                                                                               FileSlice positions_file,
                                                                               RecordOption option) {
  auto dict = TermDictionary::open_typed(termdict_file);
  if (!dict) return io_fail(dict.error());
  if (postings_file.len() < 8) return io_fail(IoError::unexpected_eof());
  auto head = postings_file.read_bytes_slice(0, 8);
  if (!head) return io_fail(head.error());
  std::uint64_t total = 0;
  // Little-endian, built from the highest byte down: bytes 5, 1, 0, ... give 261.
  for (int i = 7; i >= 0; --i) total = (total << 8) | (*head)[static_cast<std::size_t>(i)];
  // The slice drops the token count, because term ranges are counted from the byte after it.
  return std::make_shared<const InvertedIndexReader>(std::move(*dict), postings_file.slice_from(8),
                                                     std::move(positions_file), option, total);
}

std::shared_ptr<const InvertedIndexReader> InvertedIndexReader::empty(RecordOption option) {
  auto dict = TermDictionary::open(TermDictionary::shared_empty_file());
  // The file is built in, so failing to open it is a program fault and not damaged input.
  if (!dict) throw std::logic_error("the empty term dictionary failed to open: " + dict.error().message());
  return std::make_shared<const InvertedIndexReader>(std::move(*dict), FileSlice::empty(), FileSlice::empty(), option,
                                                     0);
}

namespace {

// The bytes of a term's range within `file`, refused when a damaged dictionary puts it outside.
IoResult<OwnedBytes> read_term_range(const FileSlice& file, const TermByteRange& range, const char* what) {
  // With start at or below end, testing end alone bounds both. An end equal to the length is
  // allowed, as is an empty range.
  if (range.end < range.start || range.end > file.len()) {
    return io_fail(IoError::invalid_data(std::string("term ") + what + " range " + std::to_string(range.start) +
                                         ".." + std::to_string(range.end) + " outside the " + what + " of " +
                                         std::to_string(file.len()) + " bytes"));
  }
  return file.read_bytes_slice(range.start, range.end);
}

}  // namespace

IoResult<BlockSegmentPostings> InvertedIndexReader::read_block_postings(const TermInfo& info,
                                                                        RecordOption requested,
                                                                        std::uint64_t doc_limit) const {
  auto bytes = read_term_range(postings_, info.postings_range, "postings");
  if (!bytes) return io_fail(bytes.error());
  // The byte layout follows what the field records, while `requested` limits what is decoded.
  return BlockSegmentPostings::open(std::move(*bytes), info.doc_freq, record_option_, requested, doc_limit);
}

IoResult<OwnedBytes> InvertedIndexReader::read_positions_bytes(const TermInfo& info) const {
  return read_term_range(positions_, info.positions_range, "positions");
}

}  // namespace quarrix
