// Ordered streams: the four bound kinds and automaton-guided walks, checked against brute force.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>

#include "platform/fst/tests/fst_test_support.hpp"

namespace plat::fst {
namespace {

using testing::build_map;
using testing::drain;
using testing::Entries;

// The state for keys that can no longer match, shared by the automata below. It is the largest
// 64-bit number, so it cannot be mistaken for a prefix length, a table row or a node address.
constexpr Automaton::State kDead = ~uint64_t{0};

// Keys that start with a prefix.
class PrefixAutomaton final : public Automaton {
 public:
  // A state is the number of prefix bytes matched so far. For "car", the key "cart" runs 0, 1, 2,
  // 3 and stays at 3, while "dog" goes to kDead at its first byte. With an empty prefix the
  // initial state 0 already accepts.
  explicit PrefixAutomaton(std::string prefix) : prefix_(std::move(prefix)) {}
  State initial_state() const override { return 0; }
  bool accepts(State s) const override { return s == prefix_.size(); }
  bool may_accept(State s) const override { return s != kDead; }
  State next_state(State s, uint8_t byte) const override {
    // Must come before the indexing below, since both states lie outside the prefix's bytes. It
    // also makes them permanent, which will_always_match depends on.
    if (s == kDead || s == prefix_.size()) return s;
    // The cast matters where char is signed: a prefix byte 0xff would otherwise be -1 and never
    // equal 255.
    return static_cast<uint8_t>(prefix_[s]) == byte ? s + 1 : kDead;
  }
  // Once this is true the stream stops calling accepts and next_state for the whole subtree, so it
  // may hold only for a state that accepts and cannot be left.
  bool will_always_match(State s) const override { return s == prefix_.size(); }

 private:
  std::string prefix_;
};

// Exactly the keys of a set, walked node by node: a state is a node address.
class SetAutomaton final : public Automaton {
 public:
  explicit SetAutomaton(Set set) : set_(std::move(set)) {}
  // The address stands in for the node, which is read again from the set at each step.
  State initial_state() const override { return set_.root().address(); }
  bool accepts(State s) const override {
    if (s == kDead) return false;
    auto node = set_.node(s);
    return node && node->is_final();
  }
  // Saying yes too often costs steps but adds no keys, because accepts still decides about each
  // one.
  bool may_accept(State s) const override { return s != kDead; }
  State next_state(State s, uint8_t byte) const override {
    if (s == kDead) return kDead;
    auto node = set_.node(s);
    if (!node) return kDead;
    auto i = node->find_input(byte);
    // The outputs on the way are ignored: membership depends on the path alone.
    return i ? node->transition(*i).target : kDead;
  }

 private:
  Set set_;
};

// A random deterministic automaton over all bytes, with an exact may_accept (a state may accept when
// an accepting state is reachable from it) or, when `prune` is off, one that always says yes.
class TableAutomaton final : public Automaton {
 public:
  // Needs at least one state, because state 0 is the initial one and the targets are drawn modulo
  // the count.
  TableAutomaton(std::mt19937_64& rng, size_t states, bool prune) : table_(states), accepting_(states) {
    for (size_t s = 0; s < states; ++s) {
      // About one byte in five leads to kDead, so that walks are cut off at varying depths.
      for (auto& next : table_[s]) next = rng() % 5 == 0 ? kDead : rng() % states;
      accepting_[s] = rng() % 3 == 0;
    }
    // Works backwards from the accepting states: a state becomes live when one of its targets is
    // live, until a pass changes nothing. With 0 to 1 to 2 and 2 accepting, the first pass marks
    // 1, the second marks 0 and the third ends the loop.
    live_ = accepting_;
    for (bool changed = true; changed;) {
      changed = false;
      for (size_t s = 0; s < states; ++s) {
        if (live_[s]) continue;
        for (State next : table_[s]) {
          // kDead is tested first because it is no valid index into live_.
          if (next != kDead && live_[next]) {
            live_[s] = changed = true;
            break;
          }
        }
      }
    }
    // Without pruning the stream also enters subtrees that hold no match, and must still yield the
    // same keys.
    if (!prune) std::fill(live_.begin(), live_.end(), true);
  }
  State initial_state() const override { return 0; }
  bool accepts(State s) const override { return s != kDead && accepting_[s]; }
  bool may_accept(State s) const override { return s != kDead && live_[s]; }
  State next_state(State s, uint8_t byte) const override { return s == kDead ? kDead : table_[s][byte]; }

 private:
  std::vector<std::array<State, 256>> table_;
  std::vector<bool> accepting_;
  std::vector<bool> live_;
};

// The reference answer: it feeds the whole key through next_state and asks accepts once at the
// end. It leaves out may_accept and will_always_match, so a wrong shortcut in the stream shows up
// as a difference.
bool runs_to_accept(const Automaton& a, const std::string& key) {
  Automaton::State s = a.initial_state();
  for (unsigned char c : key) s = a.next_state(s, c);
  return a.accepts(s);
}

// The order of the enumerators matters: describe() uses them as array indexes, and the random
// tests cast 0 to 2 to them.
enum class Lower { None, Ge, Gt };
enum class Upper { None, Le, Lt };

// lo and hi count only when their kind is not None, so the random tests may fill them regardless.
struct Bounds {
  Lower lower = Lower::None;
  std::string lo = {};
  Upper upper = Upper::None;
  std::string hi = {};
};

// Compares whole strings by unsigned bytes, the order of the labels, and shares nothing with the
// stream's edge tracking.
bool in_bounds(const Bounds& b, const std::string& key) {
  if (b.lower == Lower::Ge && key < b.lo) return false;
  if (b.lower == Lower::Gt && key <= b.lo) return false;
  if (b.upper == Upper::Le && key > b.hi) return false;
  if (b.upper == Upper::Lt && key >= b.hi) return false;
  return true;
}

// Works on its own copy of the builder; a kind of None sets no bound at all, which differs from a
// bound on the empty key.
StreamBuilder with_bounds(StreamBuilder builder, const Bounds& b) {
  if (b.lower == Lower::Ge) builder.ge(b.lo);
  if (b.lower == Lower::Gt) builder.gt(b.lo);
  if (b.upper == Upper::Le) builder.le(b.hi);
  if (b.upper == Upper::Lt) builder.lt(b.hi);
  return builder;
}

// A null automaton accepts every key. Walking the std::map yields the matches in the order
// expected of the stream.
Entries brute_force(const std::map<std::string, uint64_t>& entries, const Bounds& b, const Automaton* a) {
  Entries out;
  for (const auto& [key, value] : entries) {
    if (in_bounds(b, key) && (a == nullptr || runs_to_accept(*a, key))) out.emplace_back(key, value);
  }
  return out;
}

std::string describe(const Bounds& b) {
  static const char* kLower[] = {"", ">=", ">"};
  static const char* kUpper[] = {"", "<=", "<"};
  return std::string(kLower[static_cast<int>(b.lower)]) + "'" + b.lo + "' " + kUpper[static_cast<int>(b.upper)] +
         "'" + b.hi + "'";
}

TEST(FstStream, BoundKinds) {
  // Holds the empty key, a chain of prefixes and siblings below it, so that bounds can end on a
  // key, inside a path or between two branches.
  const std::map<std::string, uint64_t> entries = {{"", 0},   {"a", 1},   {"ab", 2},  {"abc", 3},
                                                    {"abd", 4}, {"b", 5},   {"ba", 6},  {"c", 7}};
  auto map = build_map(entries);
  struct Case {
    Bounds bounds;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {{Lower::Ge, "ab"}, {"ab", "abc", "abd", "b", "ba", "c"}},
      {{Lower::Gt, "ab"}, {"abc", "abd", "b", "ba", "c"}},
      {{Lower::Ge, "abb"}, {"abc", "abd", "b", "ba", "c"}},   // absent bound between keys
      {{Lower::Gt, "abz"}, {"b", "ba", "c"}},
      {{Lower::Gt, ""}, {"a", "ab", "abc", "abd", "b", "ba", "c"}},
      {{Lower::Ge, "d"}, {}},
      {{Lower::None, "", Upper::Le, "ab"}, {"", "a", "ab"}},
      {{Lower::None, "", Upper::Lt, "ab"}, {"", "a"}},
      {{Lower::None, "", Upper::Lt, "abb"}, {"", "a", "ab"}},
      {{Lower::None, "", Upper::Lt, ""}, {}},
      {{Lower::None, "", Upper::Le, ""}, {""}},
      {{Lower::Ge, "a", Upper::Lt, "b"}, {"a", "ab", "abc", "abd"}},
      {{Lower::Gt, "a", Upper::Le, "b"}, {"ab", "abc", "abd", "b"}},
      {{Lower::Ge, "abc", Upper::Le, "abc"}, {"abc"}},
      {{Lower::Ge, "abc", Upper::Lt, "abc"}, {}},
      {{Lower::Gt, "abc", Upper::Le, "abc"}, {}},
      {{Lower::Ge, "b", Upper::Le, "a"}, {}},                 // empty range
      {{Lower::Ge, "\xff", Upper::None, ""}, {}},
  };
  for (const auto& c : cases) {
    Entries expected;
    // at() throws for a key that is not in the map, so a mistyped expectation cannot pass
    // unnoticed.
    for (const auto& k : c.keys) expected.emplace_back(k, entries.at(k));
    EXPECT_EQ(drain(with_bounds(map.range(), c.bounds).into_stream()), expected) << describe(c.bounds);
  }
}

TEST(FstStream, RandomBoundsMatchBruteForce) {
  std::mt19937_64 rng(3);
  for (int round = 0; round < 12; ++round) {
    const auto entries = testing::random_entries(rng, 1 + rng() % 300, 6, false);
    auto map = build_map(entries);
    // Bounds: present keys, keys next to them, and random strings.
    std::vector<std::string> probes = {"", "\xff\xff\xff\xff\xff\xff\xff"};
    for (const auto& [key, value] : entries) {
      // Appending a zero byte gives the immediate successor of a key in byte order, the closest an
      // absent bound can come from above.
      if (rng() % 8 == 0) probes.insert(probes.end(), {key, key + std::string(1, '\0'), key + "b"});
    }
    const auto random_keys = testing::random_entries(rng, 20, 6, true);
    for (const auto& [key, value] : random_keys) probes.push_back(key);
    for (int i = 0; i < 300; ++i) {
      Bounds b;
      b.lower = static_cast<Lower>(rng() % 3);
      b.upper = static_cast<Upper>(rng() % 3);
      // The two bounds are drawn independently, so the lower one may exceed the upper one; both
      // sides must then give an empty result.
      b.lo = probes[rng() % probes.size()];
      b.hi = probes[rng() % probes.size()];
      ASSERT_EQ(drain(with_bounds(map.range(), b).into_stream()), brute_force(entries, b, nullptr)) << describe(b);
    }
  }
}

TEST(FstStream, LaterBoundReplacesEarlierOne) {
  auto map = build_map({{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}});
  // What remains is gt("b") and le("c"). Had lt("a") survived, nothing would be left; had ge("a")
  // survived, "a" and "b" would appear too.
  EXPECT_EQ(drain(map.range().ge("a").gt("b").lt("a").le("c").into_stream()), (Entries{{"c", 3}}));
}

TEST(FstStream, PrefixAutomaton) {
  const std::map<std::string, uint64_t> entries = {{"car", 1},  {"card", 2}, {"care", 3}, {"cart", 4},
                                                    {"cat", 5},  {"ca", 6},   {"dog", 7}};
  auto map = build_map(entries);
  auto car = std::make_shared<PrefixAutomaton>("car");
  // "ca" ends in state 2, one byte short of the prefix, and is left out although the walk passes
  // through it.
  EXPECT_EQ(drain(map.search(car).into_stream()), (Entries{{"car", 1}, {"card", 2}, {"care", 3}, {"cart", 4}}));
  // Both bounds fall inside the part the automaton accepts outright, so they must still be applied
  // where it is no longer asked.
  EXPECT_EQ(drain(map.search(car).gt("car").lt("cart").into_stream()), (Entries{{"card", 2}, {"care", 3}}));
  // The root's state already matches for good, so this takes the shortcut from the very first
  // node.
  EXPECT_EQ(drain(map.search(std::make_shared<PrefixAutomaton>("")).into_stream()).size(), entries.size());
  EXPECT_TRUE(drain(map.search(std::make_shared<PrefixAutomaton>("x")).into_stream()).empty());
}

TEST(FstStream, SetAutomatonSelectsExactlyTheSetKeys) {
  std::mt19937_64 rng(11);
  const auto entries = testing::random_entries(rng, 800, 7, false);
  auto map = build_map(entries);
  // A set of some dictionary keys and some keys it does not hold, walked as an automaton.
  std::set<std::string> wanted;
  for (const auto& [key, value] : entries) {
    if (rng() % 5 == 0) wanted.insert(key);
  }
  // These may coincide with dictionary keys, so the expected entries below are filtered by wanted
  // rather than recorded while picking.
  for (const auto& [key, value] : testing::random_entries(rng, 50, 9, true)) wanted.insert(key);
  std::vector<uint8_t> set_bytes;
  VectorSink sink(set_bytes);
  auto builder = SetBuilder::create(sink);
  ASSERT_TRUE(builder);
  for (const auto& k : wanted) ASSERT_TRUE(builder->insert(k));
  ASSERT_TRUE(builder->finish());
  auto set = Set::open(set_bytes);
  ASSERT_TRUE(set);

  // The automaton gets its own copy of the Set.
  auto automaton = std::make_shared<SetAutomaton>(*set);
  Entries expected;
  for (const auto& [key, value] : entries) {
    if (wanted.count(key)) expected.emplace_back(key, value);
  }
  EXPECT_EQ(drain(map.search(automaton).into_stream()), expected);
}

TEST(FstStream, RandomAutomataWithBoundsMatchBruteForce) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 30; ++round) {
    const auto entries = testing::random_entries(rng, 1 + rng() % 400, 8, false);
    auto map = build_map(entries);
    // Two to seven states, with exact pruning in even rounds and none in odd ones.
    auto automaton = std::make_shared<TableAutomaton>(rng, 2 + rng() % 6, round % 2 == 0);
    for (int i = 0; i < 20; ++i) {
      Bounds b;
      // The first pass of each round sets no bounds, which tests the automaton alone.
      if (i > 0) {
        b.lower = static_cast<Lower>(rng() % 3);
        b.upper = static_cast<Upper>(rng() % 3);
        auto it = entries.begin();
        // Taking the remainder by the size requires at least one entry.
        std::advance(it, rng() % entries.size());
        b.lo = it->first;
        it = entries.begin();
        std::advance(it, rng() % entries.size());
        // Half of the upper bounds gain an "a", which often makes them absent keys just past a
        // present one.
        b.hi = it->first + (rng() % 2 ? "" : "a");
      }
      ASSERT_EQ(drain(with_bounds(map.search(automaton), b).into_stream()),
                brute_force(entries, b, automaton.get()))
          << round << " " << describe(b);
    }
  }
}

TEST(FstStream, StreamOutlivesItsMapAndBuilder) {
  // The map and its builder are destroyed when the lambda returns, so the stream has to work from
  // its own copy. "p" is no key and falls between the two.
  Stream stream = [] {
    auto map = build_map({{"one", 1}, {"two", 2}});
    return map.range().ge("p").into_stream();
  }();
  EXPECT_EQ(drain(std::move(stream)), (Entries{{"two", 2}}));
}

TEST(FstStream, EndedStreamStaysEnded) {
  auto map = build_map({{"a", 1}});
  Stream s = map.range().into_stream();
  ASSERT_TRUE(*s.next());
  // Dereferencing yields false, a normal end rather than an error. With its stack empty the stream
  // gives the same answer when asked again.
  EXPECT_FALSE(*s.next());
  EXPECT_FALSE(*s.next());
}

}  // namespace
}  // namespace plat::fst
