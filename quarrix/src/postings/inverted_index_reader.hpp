#pragma once
// The inverted index of one field of a segment: its term dictionary, its postings (after the leading
// u64 token count) and its positions. Immutable and shared between threads by reference count.

#include <cstdint>
#include <memory>

#include "quarrix/common/file_slice.hpp"
#include "quarrix/src/error/io_error.hpp"
#include "quarrix/src/postings/block_segment_postings.hpp"
#include "quarrix/src/postings/record_option.hpp"
#include "quarrix/src/termdict/term_dictionary.hpp"

namespace quarrix {

class InvertedIndexReader {
 public:
  // `termdict_file` is the field's whole dictionary sub-file (type word included); `postings_file`
  // starts with the field's u64 token count.
  static IoResult<std::shared_ptr<const InvertedIndexReader>> open(const FileSlice& termdict_file,
                                                                   const FileSlice& postings_file,
                                                                   FileSlice positions_file, RecordOption option);
  // A reader whose dictionary finds nothing: fields that are not indexed or have no postings.
  static std::shared_ptr<const InvertedIndexReader> empty(RecordOption option);

  const TermDictionary& terms() const { return termdict_; }
  RecordOption record_option() const { return record_option_; }
  std::uint64_t total_num_tokens() const { return total_num_tokens_; }
  const FileSlice& postings_file() const { return postings_; }
  const FileSlice& positions_file() const { return positions_; }

  // The term's postings, decoded block by block. A range outside the postings file (a damaged
  // dictionary) is an invalid-data error; so is a document at or past `doc_limit`.
  IoResult<BlockSegmentPostings> read_block_postings(const TermInfo& info, RecordOption requested,
                                                     std::uint64_t doc_limit = std::uint64_t{1} << 32) const;
  // The term's position bytes; a range outside the positions file is an invalid-data error.
  IoResult<OwnedBytes> read_positions_bytes(const TermInfo& info) const;

  InvertedIndexReader(TermDictionary termdict, FileSlice postings, FileSlice positions, RecordOption option,
                      std::uint64_t total_num_tokens)
      : termdict_(std::move(termdict)),
        postings_(std::move(postings)),
        positions_(std::move(positions)),
        record_option_(option),
        total_num_tokens_(total_num_tokens) {}

 private:
  TermDictionary termdict_;
  FileSlice postings_;
  FileSlice positions_;
  RecordOption record_option_;
  std::uint64_t total_num_tokens_;
};

}  // namespace quarrix
