#include "platform/automata/levenshtein.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <stdexcept>
#include <unordered_map>

#include "platform/automata/utf8_decode.hpp"

namespace plat::automata {

namespace {

constexpr int kMaxWidth = 2 * LevenshteinBuilder::kMaxDistance + 1;
constexpr char32_t kOtherChar = 0xFFFFFFFF;  // equal to no query character

// One state of the edit-distance table walk after `row` key characters. `cur` holds the row's cells
// j = row - d + t for t in [0, width), `prev` the previous row's cells j = row - 1 - d + t (needed by
// transpositions), and bit t of `last_match` says whether query character row - d + t equals the
// last key character read. Values are capped at d + 1; cells outside the table hold the cap.
struct Band {
  uint32_t row = 0;
  std::array<uint8_t, kMaxWidth> cur{};
  std::array<uint8_t, kMaxWidth> prev{};
  uint8_t last_match = 0;

  uint64_t pack(int width) const {
    uint64_t key = row;
    for (int t = 0; t < width; ++t) key = key << 2 | cur[t];
    for (int t = 0; t < width; ++t) key = key << 2 | prev[t];
    return key << kMaxWidth | last_match;
  }
};

// Decoded query text and the walk's parameters.
class BandWalk {
 public:
  BandWalk(std::u32string query, int distance, bool transposition)
      : q_(std::move(query)), n_(static_cast<int64_t>(q_.size())), d_(distance), width_(2 * distance + 1),
        cap_(static_cast<uint8_t>(distance + 1)), transposition_(transposition) {}

  int width() const { return width_; }

  Band initial() const {
    Band band;
    for (int t = 0; t < width_; ++t) {
      int64_t j = -d_ + t;
      band.cur[t] = j < 0 || j > n_ ? cap_ : static_cast<uint8_t>(std::min<int64_t>(j, cap_));
      band.prev[t] = cap_;
    }
    return band;
  }

  // The distance when the key ends in `band`: the cell of the whole query text.
  uint8_t final_distance(const Band& band) const {
    int64_t t = n_ - (static_cast<int64_t>(band.row) - d_);
    return t >= 0 && t < width_ ? band.cur[t] : cap_;
  }

  bool dead(const Band& band) const {
    for (int t = 0; t < width_; ++t)
      if (band.cur[t] <= d_) return false;
    return true;
  }

  Band step(const Band& band, char32_t c) const {
    Band next;
    const int64_t i = band.row;
    const int64_t r = i + 1;
    next.row = static_cast<uint32_t>(r);
    for (int t = 0; t < width_; ++t) {
      const int64_t j = r - d_ + t;
      uint8_t value;
      if (j < 0 || j > n_) {
        value = cap_;
      } else if (j == 0) {
        value = static_cast<uint8_t>(std::min<int64_t>(r, cap_));
      } else {
        int best = (t + 1 < width_ ? band.cur[t + 1] : cap_) + 1;       // key character deleted
        best = std::min(best, (t > 0 ? next.cur[t - 1] : cap_) + 1);    // query character inserted
        best = std::min(best, band.cur[t] + (c == q_[j - 1] ? 0 : 1));  // substituted or kept
        if (transposition_ && j >= 2 && c == q_[j - 2] && (band.last_match >> t & 1))
          best = std::min(best, band.prev[t] + 1);
        value = static_cast<uint8_t>(std::min<int>(best, cap_));
      }
      next.cur[t] = value;
      next.prev[t] = cap_;
      const int64_t k = r - d_ + t;
      // A previous cell counts only through a transposition that can still stay within the distance:
      // keep it (and its match bit) only then, so that bands differing elsewhere share one state.
      if (transposition_ && k >= 0 && k < n_ && q_[k] == c && band.cur[t] < d_) {
        next.last_match |= static_cast<uint8_t>(1u << t);
        next.prev[t] = band.cur[t];
      }
    }
    return next;
  }

  // The query characters a step from `band` compares with: every other character behaves alike.
  void relevant_chars(const Band& band, std::vector<char32_t>& out) const {
    out.clear();
    const int64_t i = band.row;
    for (int64_t k = std::max<int64_t>(0, i - d_ - 1); k <= i + d_ + 1 && k < n_; ++k) out.push_back(q_[k]);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }

 private:
  std::u32string q_;
  int64_t n_;
  int d_;
  int width_;
  uint8_t cap_;
  bool transposition_;
};

// Byte-level state: bits 0-31 the character state, 32-52 the code point read so far, 53-54 the
// continuation bytes still expected, 55-57 the sequence length.
constexpr uint64_t kDead = ~uint64_t{0};
constexpr uint64_t pack_state(uint32_t id, uint32_t acc, uint32_t remaining, uint32_t length) {
  return uint64_t{id} | uint64_t{acc} << 32 | uint64_t{remaining} << 53 | uint64_t{length} << 55;
}

}  // namespace

LevenshteinBuilder::LevenshteinBuilder(uint8_t distance, bool transposition_cost_one)
    : distance_(distance), transposition_(transposition_cost_one) {
  if (distance > kMaxDistance) throw std::logic_error("Levenshtein distance above the builder's limit");
}

Result<std::shared_ptr<const LevenshteinDfa>> LevenshteinBuilder::build_dfa(std::string_view text,
                                                                            bool prefix) const {
  std::u32string query;
  if (!decode_utf8(text, query)) return fail("the Levenshtein automaton's text is not valid UTF-8", ErrorKind::InvalidInput);
  if (query.size() >= (uint64_t{1} << 28)) return fail("the Levenshtein automaton's text is too long", ErrorKind::InvalidInput);

  BandWalk walk(std::move(query), distance_, transposition_);
  auto dfa = std::make_shared<LevenshteinDfa>();
  dfa->max_distance_ = distance_;
  dfa->prefix_ = prefix;

  // In prefix mode a state that accepts is replaced by an always-matching sink, one per distance.
  std::array<uint32_t, kMaxDistance + 1> sinks;
  sinks.fill(LevenshteinDfa::kNoState);
  std::unordered_map<uint64_t, uint32_t> ids;
  std::vector<Band> bands;
  auto intern = [&](const Band& band) -> uint32_t {
    if (walk.dead(band)) return LevenshteinDfa::kNoState;
    uint8_t dist = walk.final_distance(band);
    if (prefix && dist <= distance_) {
      uint32_t& sink = sinks[dist];
      if (sink == LevenshteinDfa::kNoState) {
        sink = static_cast<uint32_t>(dfa->states_.size());
        dfa->states_.push_back({0, 0, sink, dist, true});
        bands.push_back(band);
      }
      return sink;
    }
    auto [it, inserted] = ids.try_emplace(band.pack(walk.width()), static_cast<uint32_t>(dfa->states_.size()));
    if (inserted) {
      dfa->states_.push_back({0, 0, LevenshteinDfa::kNoState, dist, false});
      bands.push_back(band);
    }
    return it->second;
  };

  const uint32_t start = intern(walk.initial());
  if (start == LevenshteinDfa::kNoState) throw std::logic_error("the Levenshtein walk starts dead");
  std::vector<char32_t> chars;
  for (uint32_t id = 0; id < dfa->states_.size(); ++id) {
    if (dfa->states_[id].sink) continue;
    const Band band = bands[id];
    const uint32_t otherwise = intern(walk.step(band, kOtherChar));
    walk.relevant_chars(band, chars);
    const auto first = static_cast<uint32_t>(dfa->edges_.size());
    for (char32_t c : chars) {
      uint32_t target = intern(walk.step(band, c));
      if (target != otherwise) dfa->edges_.push_back({c, target});
    }
    auto& state = dfa->states_[id];
    state.first_edge = first;
    state.num_edges = static_cast<uint32_t>(dfa->edges_.size()) - first;
    state.otherwise = otherwise;
  }
  if (start != 0) throw std::logic_error("the Levenshtein start state is not the first");
  return std::shared_ptr<const LevenshteinDfa>(std::move(dfa));
}

uint32_t LevenshteinDfa::char_step(uint32_t state, char32_t ch) const {
  const CharState& s = states_[state];
  if (s.sink) return state;
  for (uint32_t e = s.first_edge, end = s.first_edge + s.num_edges; e < end; ++e)
    if (edges_[e].ch == ch) return edges_[e].target;
  return s.otherwise;
}

fst::Automaton::State LevenshteinDfa::initial_state() const { return pack_state(0, 0, 0, 0); }

bool LevenshteinDfa::accepts(State state) const {
  if (state == kDead || (state >> 53 & 3) != 0) return false;
  const CharState& s = states_[static_cast<uint32_t>(state)];
  return s.sink || s.distance <= max_distance_;
}

bool LevenshteinDfa::may_accept(State state) const { return state != kDead; }

bool LevenshteinDfa::will_always_match(State state) const {
  return state != kDead && states_[static_cast<uint32_t>(state)].sink;
}

uint8_t LevenshteinDfa::distance(State state) const {
  if (state == kDead || (state >> 53 & 3) != 0) return static_cast<uint8_t>(max_distance_ + 1);
  return states_[static_cast<uint32_t>(state)].distance;
}

fst::Automaton::State LevenshteinDfa::next_state(State state, uint8_t byte) const {
  if (state == kDead) return kDead;
  const auto id = static_cast<uint32_t>(state);
  if (states_[id].sink) return state;
  auto remaining = static_cast<uint32_t>(state >> 53 & 3);
  auto step = [&](char32_t ch) -> State {
    uint32_t next = char_step(id, ch);
    return next == kNoState ? kDead : pack_state(next, 0, 0, 0);
  };
  if (remaining == 0) {
    Utf8Lead lead = utf8_lead(byte);
    if (lead.length == 0) return kDead;
    if (lead.length == 1) return step(byte);
    return pack_state(id, lead.bits, lead.length - 1, lead.length);
  }
  if ((byte & 0xC0) != 0x80) return kDead;
  const auto length = static_cast<uint32_t>(state >> 55 & 7);
  const uint32_t acc = static_cast<uint32_t>(state >> 32 & 0x1FFFFF) << 6 | (byte & 0x3F);
  if (--remaining > 0) return pack_state(id, acc, remaining, length);
  if (!utf8_scalar_fits(acc, length)) return kDead;
  return step(acc);
}

bool LevenshteinDfa::is_match(std::string_view key) const {
  State state = initial_state();
  for (char c : key) {
    if (will_always_match(state)) return true;
    state = next_state(state, static_cast<uint8_t>(c));
    if (!may_accept(state)) return false;
  }
  return accepts(state);
}

}  // namespace plat::automata
