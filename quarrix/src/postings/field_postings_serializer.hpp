#pragma once
// Writes the inverted index of a segment into its three per-field composite files: the term
// dictionary (".term"), the postings (".idx", a u64 token count then each term's postings) and the
// positions (".pos"). Fields are written one after the other, terms in ascending byte order.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quarrix/src/directory/composite_file_writer.hpp"
#include "quarrix/src/fieldnorm/fieldnorm_reader.hpp"
#include "quarrix/src/postings/postings_serializer.hpp"
#include "quarrix/src/postings/record_option.hpp"
#include "quarrix/src/postings/recorder.hpp"
#include "quarrix/src/termdict/term_dictionary.hpp"

namespace quarrix {

// The positions of one term: full blocks of 128 values bit-packed, their widths listed in front, the
// rest as VInts: VInt(block count), widths, blocks, tail.
class PositionsBlockWriter {
 public:
  void write(std::span<const std::uint32_t> values);
  // Appends the term's positions to `out` and readies the writer for the next term.
  void close_term(std::vector<std::uint8_t>& out);

 private:
  void flush_block();
  std::array<std::uint32_t, 128> block_{};
  std::size_t len_ = 0;
  std::vector<std::uint8_t> widths_;
  std::vector<std::uint8_t> packed_;
};

class FieldPostingsSerializer final : public TermPostingsSink {
 public:
  FieldPostingsSerializer(const FieldPostingsSerializer&) = delete;
  FieldPostingsSerializer& operator=(const FieldPostingsSerializer&) = delete;

  // A key not above the previous one is an error (kind other); an open term is a caller fault.
  Status new_term(std::span<const std::uint8_t> term, std::uint32_t doc_freq, bool term_freq_enabled) override;
  // With positions, `position_deltas` must hold `term_freq` values.
  Status write_doc(DocId doc, std::uint32_t term_freq, std::span<const std::uint32_t> position_deltas) override;
  // Never fails: always true.
  bool push_doc(DocId doc, std::uint32_t term_freq, std::span<const std::uint32_t> position_deltas) override;
  // The merge's form of push_doc: the documents one by one without positions, and the positions of a run
  // of them at once, in document order. The same bytes as push_doc for each document.
  void push_doc_postings(DocId doc, std::uint32_t term_freq) {
    term_postings_.write_doc(doc, term_freq);
    ++term_docs_;
  }
  void push_positions(std::span<const std::uint32_t> position_deltas) {
    if (has_positions(option_)) term_positions_.write(position_deltas);
  }
  Status close_term() override;
  // Finishes the field's dictionary; the serializer is spent afterwards.
  Status close_field();

 private:
  friend class InvertedIndexSerializer;
  FieldPostingsSerializer(CompositeFileWriter& terms, CompositeFileWriter& postings, CompositeFileWriter& positions,
                          RecordOption option, const FieldNormReader* fieldnorms, std::uint32_t fieldnorm_docs,
                          std::uint64_t total_tokens, TermDictionaryBuilder dictionary);

  CompositeFileWriter& terms_;
  CompositeFileWriter& postings_;
  CompositeFileWriter& positions_;
  RecordOption option_;
  const FieldNormReader* fieldnorms_;
  std::uint32_t fieldnorm_docs_;
  std::optional<std::array<float, 256>> length_factors_;
  std::optional<TermDictionaryBuilder> dictionary_;
  std::uint64_t postings_base_ = 0;
  std::uint64_t positions_base_ = 0;

  bool term_open_ = false;
  bool has_previous_key_ = false;
  std::vector<std::uint8_t> key_;
  std::uint32_t term_docs_ = 0;
  PostingsSerializer term_postings_{RecordOption::Basic};  // restarted by each term
  PositionsBlockWriter term_positions_;
  // Closed terms' postings and positions not yet handed to the files, written in pieces of about
  // kPendingBytes rather than term by term.
  static constexpr std::size_t kPendingBytes = 64 * 1024;
  Status write_pending();
  std::vector<std::uint8_t> pending_postings_;
  std::vector<std::uint8_t> pending_positions_;
  TermInfo info_;
};

// The three composite files of a segment's inverted index.
class InvertedIndexSerializer {
 public:
  InvertedIndexSerializer(WriteHandle terms, WriteHandle postings, WriteHandle positions)
      : terms_(std::move(terms)), postings_(std::move(postings)), positions_(std::move(positions)) {}

  // Opens the sections of `field` in the three files. `fieldnorms` (with its document count) is given for
  // fields with fieldnorms; it feeds the block-max data of the skip entries.
  Result<std::unique_ptr<FieldPostingsSerializer>> open_field(std::uint32_t field, RecordOption option,
                                                              std::uint64_t total_tokens,
                                                              const FieldNormReader* fieldnorms = nullptr,
                                                              std::uint32_t fieldnorm_docs = 0);
  // Closes the terms, postings and positions files in that order; stops at the first error.
  Status close();

 private:
  CompositeFileWriter terms_;
  CompositeFileWriter postings_;
  CompositeFileWriter positions_;
};

}  // namespace quarrix
