#pragma once
// The automaton interface that guides a map stream: the stream walks the map's keys byte by byte
// through the automaton and yields only the keys it accepts, skipping every subtree below a state
// from which nothing can be accepted any more.

#include <cstdint>

namespace plat::fst {

class Automaton {
 public:
  // An automaton's state, opaque to the stream (an index, an address, packed flags...).
  using State = uint64_t;

  virtual ~Automaton() = default;

  // The state before any byte is read.
  virtual State initial_state() const = 0;
  // True when the bytes read so far form a key the automaton selects.
  virtual bool accepts(State state) const = 0;
  // False when no continuation of the bytes read so far can ever be selected.
  virtual bool may_accept(State state) const = 0;
  // The state after one more key byte.
  virtual State next_state(State state, uint8_t byte) const = 0;
  // True when the bytes read so far and every continuation of them are selected; the stream then
  // stops asking the automaton below this state. Answering false is always correct.
  virtual bool will_always_match(State /*state*/) const { return false; }
};

}  // namespace plat::fst
