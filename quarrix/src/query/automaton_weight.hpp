#pragma once
// AutomatonWeight: the weight of the queries that select a field's terms with an automaton over the
// bytes of the dictionary keys (fuzzy terms, regular expressions, term sets). For a segment it walks
// the dictionary through the automaton, sets the documents of every accepted term in a bit set of the
// segment's documents and scores them all alike; term frequencies and positions are never read.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/fst/automaton.hpp"
#include "quarrix/common/bit_set.hpp"
#include "quarrix/common/bit_set_doc_set.hpp"
#include "quarrix/src/query/constant_scorer.hpp"
#include "quarrix/src/query/weight.hpp"
#include "quarrix/src/schema/schema.hpp"

namespace quarrix {

class AutomatonWeight final : public QueryWeight {
 public:
  // `json_path_bytes`, when present, is a JSON path and its end-of-path byte 0x00: only keys that
  // start with it are visited.
  AutomatonWeight(Field field, std::shared_ptr<const plat::fst::Automaton> automaton,
                  std::optional<std::vector<std::uint8_t>> json_path_bytes = std::nullopt)
      : field_(field), automaton_(std::move(automaton)), json_path_bytes_(std::move(json_path_bytes)) {}

  // A ConstantScorer<BitSetDocSet> whose score is `boost`.
  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, Score boost) const override;
  // Value 1.0, "AutomatonScorer", for a matching document; InvalidArgument "Document does not exist"
  // for any other.
  Result<ScoreExplanation> explain(const SegmentReader& reader, DocId doc) const override;

  // The documents of the segment that hold an accepted term (deleted ones included).
  Result<BitSet> matching_docs(const SegmentReader& reader) const;

  Field field() const { return field_; }
  const std::shared_ptr<const plat::fst::Automaton>& automaton() const { return automaton_; }
  const std::optional<std::vector<std::uint8_t>>& json_path_bytes() const { return json_path_bytes_; }

 private:
  Field field_;
  std::shared_ptr<const plat::fst::Automaton> automaton_;
  std::optional<std::vector<std::uint8_t>> json_path_bytes_;
};

// The first key above every key that starts with `prefix`: trailing 0xFF bytes dropped and the last
// remaining byte raised by one; none when nothing remains.
std::optional<std::vector<std::uint8_t>> prefix_end(std::span<const std::uint8_t> prefix);

}  // namespace quarrix
