#pragma once
// A regular expression compiled into a deterministic automaton over the bytes of a key. A key is
// selected only when the whole key, from its first to its last byte, matches the pattern; keys that
// are not well-formed UTF-8 never match.
//
// Compilation parses the pattern (regex_syntax.hpp), turns every character class into alternatives
// of UTF-8 byte ranges, builds a Thompson program over bytes and determinises it by subset
// construction. Limits: the program may take at most kMaxProgramBytes bytes (checked before it is
// built, from the pattern's size with every repetition expanded; the determinisation's state sets
// count against the same budget), the automaton may have at most kMaxStates states and building it
// may take at most kMaxWorkSteps steps. Every state holds one entry per byte value; states from which
// no match can be reached are dropped, so a missing entry means no continuation of the key can match.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/fst/automaton.hpp"

namespace plat::automata {

class RegexAutomaton final : public fst::Automaton {
 public:
  static constexpr uint32_t kMaxStates = 1000;
  static constexpr uint64_t kMaxProgramBytes = 10'485'760;
  static constexpr uint32_t kNoState = UINT32_MAX;
  // The determinisation's budget of steps (instructions visited, set entries looked at): well under a
  // second of work.
  static constexpr uint64_t kMaxWorkSteps = 100'000'000;

  // The automaton of `pattern`, or an error of kind InvalidInput whose message is the parser's syntax
  // error, a refusal text of regex_syntax.hpp, "Compiled regex exceeds size limit of 10485760 bytes",
  // "Compiled regex exceeds size limit of 1000 states" or "Compiled regex exceeds work limit of
  // 100000000 steps".
  static Result<std::shared_ptr<const RegexAutomaton>> compile(std::string_view pattern);

  // fst::Automaton over key bytes; a state is an index into the table.
  State initial_state() const override { return 0; }
  bool accepts(State state) const override { return state < num_states() && match_[state]; }
  bool may_accept(State state) const override { return state < num_states(); }
  State next_state(State state, uint8_t byte) const override {
    if (state >= num_states()) return kDead;
    uint32_t next = table_[state * 256 + byte];
    return next == kNoState ? kDead : next;
  }

  // Whole-key match of `key`.
  bool is_match(std::string_view key) const;

  const std::string& pattern() const { return pattern_; }
  size_t num_states() const { return match_.size(); }
  // The entry of `state` for `byte`: the next state or kNoState.
  uint32_t transition(uint32_t state, uint8_t byte) const { return table_[size_t{state} * 256 + byte]; }
  // "Regex { pattern: \"...\", states: N }".
  std::string debug_text() const;

 private:
  static constexpr State kDead = ~State{0};
  std::string pattern_;
  std::vector<uint32_t> table_;  // num_states x 256
  std::vector<uint8_t> match_;
};

}  // namespace plat::automata
