#pragma once
// Levenshtein automata: deterministic automata over the UTF-8 bytes of a key that select the keys
// within an edit distance (0, 1 or 2, counted in Unicode characters) of a query text. An edit inserts,
// deletes or substitutes one character; with transposition, exchanging two adjacent characters is one
// edit as well (restricted: a transposed pair is not edited again).
//
// A builder is made once per (distance, transposition) pair and reused for every text. For one text it
// builds a DFA over characters: a state is the band of the edit-distance table around the diagonal
// (values capped at distance + 1) after some number of key characters, so a state has transitions only
// for the few query characters near its position and one default for every other character. The
// byte-level automaton decodes UTF-8 as it goes and steps the character DFA at the end of each
// character; ill-formed UTF-8 (overlongs, surrogates, stray bytes) never matches.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/fst/automaton.hpp"

namespace plat::automata {

// The deterministic automaton for one query text.
class LevenshteinDfa final : public fst::Automaton {
 public:
  static constexpr uint32_t kNoState = UINT32_MAX;

  // fst::Automaton over UTF-8 bytes.
  State initial_state() const override;
  bool accepts(State state) const override;
  bool may_accept(State state) const override;
  State next_state(State state, uint8_t byte) const override;
  bool will_always_match(State state) const override;

  // The edit distance between the query text and the key read so far, capped at max_distance() + 1;
  // for a prefix automaton in its always-matching state, the smallest distance of a matching prefix.
  // max_distance() + 1 for a dead state or in the middle of a character.
  uint8_t distance(State state) const;

  // Whole-key match of `key` (runs the byte automaton).
  bool is_match(std::string_view key) const;

  uint8_t max_distance() const { return max_distance_; }
  bool prefix() const { return prefix_; }
  // Number of character-level states.
  size_t num_states() const { return states_.size(); }

 private:
  friend class LevenshteinBuilder;
  struct CharState {
    uint32_t first_edge = 0;       // edges_[first_edge, first_edge + num_edges): sorted by character
    uint32_t num_edges = 0;
    uint32_t otherwise = kNoState;  // target for every character without an edge
    uint8_t distance = 0;           // capped distance when the key ends here
    bool sink = false;              // every continuation matches (prefix mode)
  };
  struct Edge {
    char32_t ch;
    uint32_t target;
  };
  uint32_t char_step(uint32_t state, char32_t ch) const;

  std::vector<CharState> states_;
  std::vector<Edge> edges_;
  uint8_t max_distance_ = 0;
  bool prefix_ = false;
};

class LevenshteinBuilder {
 public:
  static constexpr uint8_t kMaxDistance = 2;

  // `distance` must be at most kMaxDistance.
  LevenshteinBuilder(uint8_t distance, bool transposition_cost_one);

  uint8_t distance() const { return distance_; }
  bool transposition_cost_one() const { return transposition_; }

  // The automaton selecting keys within the distance of `text` (whole-key mode), or keys that have a
  // prefix within the distance of `text` (prefix mode). Fails when `text` is not valid UTF-8.
  Result<std::shared_ptr<const LevenshteinDfa>> build_dfa(std::string_view text, bool prefix = false) const;

 private:
  uint8_t distance_;
  bool transposition_;
};

}  // namespace plat::automata
