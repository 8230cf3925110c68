/*
 * Builds the byte table in stages, each feeding the next. ProgramBuilder measures the pattern's
 * tree, then emits its instructions back to front; compile() groups the bytes into classes, closes
 * sets of instructions over their splits and numbers each new set as a state; a backward pass then
 * clears the transitions that cannot end in a match. The size check has to come before emission,
 * because repetitions are copied out in full. One byte budget covers the program and the state
 * sets, and one step counter runs through the whole determinisation. is_match() only walks the
 * finished table.
 */
#include "platform/automata/regex_automaton.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include "platform/automata/regex_syntax.hpp"
#include "platform/automata/utf8_decode.hpp"

namespace plat::automata {

namespace {

// A run of UTF-8 sequences of one length: byte k lies in [lo[k], hi[k]].
struct ByteSequence {
  uint8_t length = 0;
  uint8_t lo[4] = {};
  uint8_t hi[4] = {};
};

// Splits the scalar range [lo, hi] (no surrogates inside) into byte-range sequences whose cross
// product is exactly the encodings of the range.
void utf8_sequences(char32_t lo, char32_t hi, std::vector<ByteSequence>& out) {
  if (lo > hi) return;
  // Encodings of different lengths cannot share a sequence, so a range that crosses a length limit
  // is cut there first: [0x70, 0x90] becomes [0x70, 0x7F] and [0x80, 0x90].
  for (char32_t edge : {char32_t{0x7F}, char32_t{0x7FF}, char32_t{0xFFFF}}) {
    if (lo <= edge && hi > edge) {
      utf8_sequences(lo, edge, out);
      utf8_sequences(edge + 1, hi, out);
      return;
    }
  }
  uint8_t a[4], b[4];
  const int n = encode_utf8(lo, a);
  encode_utf8(hi, b);
  // Where the ends differ above their low 6 * i bits, those low bits must run from all zeros to
  // all ones, or the cross product would not equal the range. For [0xE9, 0x17F] and i = 1 the low
  // bits of the start are 0x29, so it splits into [0xE9, 0xFF] and [0x100, 0x17F], which give C3
  // A9-BF and C4-C5 80-BF.
  for (int i = 1; i < n; ++i) {
    const char32_t m = (char32_t{1} << (6 * i)) - 1;
    if ((lo & ~m) != (hi & ~m)) {
      if ((lo & m) != 0) {
        utf8_sequences(lo, lo | m, out);
        utf8_sequences((lo | m) + 1, hi, out);
        return;
      }
      if ((hi & m) != m) {
        utf8_sequences(lo, (hi & ~m) - 1, out);
        utf8_sequences(hi & ~m, hi, out);
        return;
      }
    }
  }
  ByteSequence seq;
  seq.length = static_cast<uint8_t>(n);
  for (int k = 0; k < n; ++k) {
    seq.lo[k] = a[k];
    seq.hi[k] = b[k];
  }
  out.push_back(seq);
}

// ByteRange reads one byte in [lo, hi] and continues at out. Split reads nothing and continues at
// both out and out1. Match and Fail have no continuation.
struct Inst {
  enum Op : uint8_t { ByteRange, Split, Match, Fail };
  Op op = Fail;
  uint8_t lo = 0, hi = 0;
  uint32_t out = 0, out1 = 0;
};

// Two capped values add up to 2^51, so a sum cannot wrap, and sat_mul divides before it
// multiplies. Six nested {1000} repetitions of one character would need 10^18 instructions and
// stick at the cap instead.
constexpr uint64_t kSaturated = uint64_t{1} << 50;
uint64_t sat_add(uint64_t a, uint64_t b) { return std::min(a + b, kSaturated); }
uint64_t sat_mul(uint64_t a, uint64_t b) { return b != 0 && a > kSaturated / b ? kSaturated : std::min(a * b, kSaturated); }

// size() must count exactly what compile() emits: the limit check and the remaining byte budget
// rest on size() alone, so a change to one needs the same change in the other. The sequence cache
// is keyed by node address, so the tree has to outlive the builder and keep its ranges unchanged.
class ProgramBuilder {
 public:
  // Number of instructions the program of `node` takes, repetitions expanded (saturating).
  uint64_t size(const RegexNode& node) {
    switch (node.kind) {
      case RegexNode::Kind::Empty: return 0;
      case RegexNode::Kind::Class: {
        const auto& seqs = sequences(node);
        if (seqs.empty()) return 1;
        uint64_t total = seqs.size() - 1;
        for (const auto& s : seqs) total += s.length;
        return total;
      }
      case RegexNode::Kind::Concat: {
        uint64_t total = 0;
        for (const auto& child : node.children) total = sat_add(total, size(*child));
        return total;
      }
      case RegexNode::Kind::Alternate: {
        uint64_t total = node.children.size() - 1;
        for (const auto& child : node.children) total = sat_add(total, size(*child));
        return total;
      }
      case RegexNode::Kind::Repeat: {
        const uint64_t body = size(*node.children.front());
        // The extra copy is the loop body and the added 1 its Split: a{2,} takes 1 * 3 + 1 = 4
        // instructions.
        if (node.max == RegexNode::kUnbounded) return sat_add(sat_mul(body, uint64_t{node.min} + 1), 1);
        // Each optional copy brings a Split of its own: a{2,5} takes 5 + 3 = 8 instructions.
        return sat_add(sat_mul(body, node.max), node.max - node.min);
      }
    }
    // An unknown kind counts as too large, so the limit check refuses it before the emitting pass
    // could throw.
    return kSaturated;
  }

  // Emits the program of `node` continuing at `next`; returns its entry.
  uint32_t compile(const RegexNode& node, uint32_t next) {
    switch (node.kind) {
      case RegexNode::Kind::Empty: return next;
      case RegexNode::Kind::Class: {
        const auto& seqs = sequences(node);
        if (seqs.empty()) return emit({Inst::Fail});
        uint32_t entry = 0;
        for (size_t s = 0; s < seqs.size(); ++s) {
          uint32_t cur = next;
          // The last byte is emitted first, since an instruction names its successor by index and
          // that one must already exist.
          for (int k = seqs[s].length - 1; k >= 0; --k) cur = emit({Inst::ByteRange, seqs[s].lo[k], seqs[s].hi[k], cur, 0});
          entry = s == 0 ? cur : emit({Inst::Split, 0, 0, cur, entry});
        }
        return entry;
      }
      case RegexNode::Kind::Concat:
        for (auto it = node.children.rbegin(); it != node.children.rend(); ++it) next = compile(**it, next);
        return next;
      case RegexNode::Kind::Alternate: {
        uint32_t entry = compile(*node.children.front(), next);
        for (size_t c = 1; c < node.children.size(); ++c) entry = emit({Inst::Split, 0, 0, compile(*node.children[c], next), entry});
        return entry;
      }
      case RegexNode::Kind::Repeat: {
        const RegexNode& body = *node.children.front();
        uint32_t cur = next;
        if (node.max == RegexNode::kUnbounded) {
          // The body has to jump back to this Split, so it is emitted before its targets are
          // known. They are filled in by index afterwards, because compiling the body may
          // reallocate prog_ and invalidate a reference.
          const uint32_t loop = emit({Inst::Split});
          const uint32_t inner = compile(body, loop);
          prog_[loop].out = inner;
          prog_[loop].out1 = next;
          cur = loop;
        } else {
          // The optional copies nest, and each Split can leave straight to `next`: a{0,2} becomes
          // (a(a)?)?, so the second copy is reachable only through the first.
          for (uint32_t k = node.min; k < node.max; ++k) cur = emit({Inst::Split, 0, 0, compile(body, cur), next});
        }
        // The required copies go in front of the loop or the optional part, so a+ is one copy of a
        // followed by the loop of a*.
        for (uint32_t k = 0; k < node.min; ++k) cur = compile(body, cur);
        return cur;
      }
    }
    throw std::logic_error("unknown regex node kind");
  }

  uint32_t emit(Inst inst) {
    prog_.push_back(inst);
    return static_cast<uint32_t>(prog_.size() - 1);
  }

  std::vector<Inst>& program() { return prog_; }

 private:
  // A class inside a repetition is compiled once per copy but split into sequences only once.
  // Rehashing the map does not move its elements, so the returned reference stays valid.
  const std::vector<ByteSequence>& sequences(const RegexNode& node) {
    auto [it, inserted] = sequences_.try_emplace(&node);
    if (inserted)
      for (auto [lo, hi] : node.ranges) utf8_sequences(lo, hi, it->second);
    return it->second;
  }

  std::vector<Inst> prog_;
  std::unordered_map<const RegexNode*, std::vector<ByteSequence>> sequences_;
};

// The hash depends on element order, so lists must be sorted before they serve as keys; otherwise
// equal sets would get separate entries.
struct SetHash {
  size_t operator()(const std::vector<uint32_t>& v) const {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ v.size();
    for (uint32_t x : v) h = (h ^ x) * 0x100000001B3ull;
    return static_cast<size_t>(h ^ h >> 29);
  }
};

std::string size_refusal(uint64_t limit, std::string_view unit) {
  return "Compiled regex exceeds size limit of " + std::to_string(limit) + " " + std::string(unit);
}

std::string work_refusal() {
  return "Compiled regex exceeds work limit of " + std::to_string(RegexAutomaton::kMaxWorkSteps) + " steps";
}

}  // namespace

Result<std::shared_ptr<const RegexAutomaton>> RegexAutomaton::compile(std::string_view pattern) {
  auto tree = parse_regex(pattern);
  if (!tree) return fail(tree.error());

  ProgramBuilder builder;
  // The added 1 is the Match instruction, which the tree does not know about.
  const uint64_t instructions = sat_add(builder.size(**tree), 1);
  if (sat_mul(instructions, sizeof(Inst)) > kMaxProgramBytes)
    return fail(size_refusal(kMaxProgramBytes, "bytes"), ErrorKind::InvalidInput);
  const uint32_t match = builder.emit({Inst::Match});
  const uint32_t start = builder.compile(**tree, match);
  const std::vector<Inst>& prog = builder.program();

  // Byte classes: bytes that no instruction tells apart share one column.
  bool boundary[257] = {};
  boundary[0] = true;
  for (const Inst& inst : prog) {
    if (inst.op != Inst::ByteRange) continue;
    boundary[inst.lo] = true;
    // The entry after `hi` starts a new class, and 257 entries leave room for hi = 255. The range
    // a-c marks 97 and 100, giving the classes [0, 96], [97, 99] and [100, 255] if nothing else
    // sets a boundary.
    boundary[inst.hi + 1] = true;
  }
  std::vector<std::pair<int, int>> classes;
  uint16_t class_of[256];
  for (int b = 0; b < 256;) {
    int e = b + 1;
    while (e < 256 && !boundary[e]) ++e;
    for (int k = b; k < e; ++k) class_of[k] = static_cast<uint16_t>(classes.size());
    classes.emplace_back(b, e - 1);
    b = e;
  }

  // The determinisation's work: every instruction a closure visits and every seed handed to a byte
  // class. The state and byte limits alone let a pattern take half a minute here.
  uint64_t work = 0;
  const auto over_work_limit = [&] { return work > kMaxWorkSteps; };

  // Epsilon closures, kept as the sorted byte-reading and matching instructions reached.
  std::vector<uint32_t> stamp(prog.size(), 0);
  // An instruction counts as visited when its stamp equals the current generation, so starting a
  // new closure needs no clearing of the whole array.
  uint32_t generation = 0;
  std::vector<uint32_t> stack;
  auto closure = [&](std::vector<uint32_t>& seeds) {
    ++generation;
    std::vector<uint32_t> out;
    // The caller's seeds are moved out, so a list that is still needed has to be copied before the
    // call.
    stack = std::move(seeds);
    while (!stack.empty()) {
      ++work;
      uint32_t pc = stack.back();
      stack.pop_back();
      // This check also ends the cycles of empty loops, such as those of (a*)*.
      if (stamp[pc] == generation) continue;
      stamp[pc] = generation;
      const Inst& inst = prog[pc];
      if (inst.op == Inst::Split) {
        stack.push_back(inst.out1);
        stack.push_back(inst.out);
      } else if (inst.op == Inst::ByteRange || inst.op == Inst::Match) {
        out.push_back(pc);
      }
    }
    // Sorting makes equal sets compare equal and allows the binary search for Match later on.
    std::sort(out.begin(), out.end());
    return out;
  };

  auto automaton = std::make_shared<RegexAutomaton>();
  automaton->pattern_ = std::string(pattern);
  std::vector<std::vector<uint32_t>> sets;
  std::unordered_map<std::vector<uint32_t>, uint32_t, SetHash> ids;
  // This cannot wrap below zero, because the program's bytes were checked against the same limit
  // above.
  uint64_t budget = kMaxProgramBytes - instructions * sizeof(Inst);
  auto intern = [&](std::vector<uint32_t> set) -> Result<uint32_t> {
    auto it = ids.find(set);
    if (it != ids.end()) return it->second;
    if (sets.size() >= kMaxStates) return fail(size_refusal(kMaxStates, "states"), ErrorKind::InvalidInput);
    // A state pays for its members and its table row: a set of 10 instructions costs 40 + 1024 =
    // 1064 bytes.
    const uint64_t cost = set.size() * sizeof(uint32_t) + 256 * sizeof(uint32_t);
    if (cost > budget) return fail(size_refusal(kMaxProgramBytes, "bytes"), ErrorKind::InvalidInput);
    budget -= cost;
    const auto id = static_cast<uint32_t>(sets.size());
    // The map takes its copy before the set is moved into `sets`.
    ids.emplace(set, id);
    sets.push_back(std::move(set));
    return id;
  };

  std::vector<uint32_t> seeds{start};
  // The start set must be interned first, because initial_state() returns 0. It becomes a state
  // even when it is empty, as for a pattern that is a single empty class.
  if (auto first = intern(closure(seeds)); !first) return fail(first.error());
  std::vector<uint32_t>& table = automaton->table_;
  // Per state: the instructions each byte class continues at, sorted and without repeats, and the
  // state each distinct list of them leads to (byte classes of one character class share theirs).
  std::vector<std::vector<uint32_t>> seeds_of_class(classes.size());
  std::unordered_map<std::vector<uint32_t>, uint32_t, SetHash> successors;
  // `sets` grows while this loop runs; states are numbered in order of discovery, so each new one
  // gets its turn.
  for (uint32_t s = 0; s < sets.size(); ++s) {
    table.resize(sets.size() * 256, kNoState);
    for (auto& class_seeds : seeds_of_class) class_seeds.clear();
    for (uint32_t pc : sets[s]) {
      const Inst& inst = prog[pc];
      if (inst.op != Inst::ByteRange) continue;
      // Both ends of the instruction's range are class boundaries, so it covers whole classes and
      // never part of one.
      work += class_of[inst.hi] - class_of[inst.lo] + 1U;
      for (int c = class_of[inst.lo]; c <= class_of[inst.hi]; ++c) seeds_of_class[c].push_back(inst.out);
    }
    if (over_work_limit()) return fail(work_refusal(), ErrorKind::InvalidInput);
    successors.clear();
    for (size_t c = 0; c < classes.size(); ++c) {
      std::vector<uint32_t>& class_seeds = seeds_of_class[c];
      if (class_seeds.empty()) continue;
      std::sort(class_seeds.begin(), class_seeds.end());
      class_seeds.erase(std::unique(class_seeds.begin(), class_seeds.end()), class_seeds.end());
      work += class_seeds.size();
      auto [known, inserted] = successors.try_emplace(class_seeds, kNoState);
      if (inserted) {
        seeds = class_seeds;
        std::vector<uint32_t> next = closure(seeds);
        if (over_work_limit()) return fail(work_refusal(), ErrorKind::InvalidInput);
        // The closure is empty when the seeds lead only to Fail. The successor then stays
        // kNoState, and classes with the same seeds share that answer.
        if (!next.empty()) {
          auto id = intern(std::move(next));
          if (!id) return fail(id.error());
          known->second = *id;
        }
      }
      if (known->second == kNoState) continue;
      const auto [lo, hi] = classes[c];
      std::fill(table.begin() + s * 256 + lo, table.begin() + s * 256 + hi + 1, known->second);
    }
  }
  table.resize(sets.size() * 256, kNoState);

  // Keep only the entries that lead to states from which a match is reachable.
  const size_t n = sets.size();
  std::vector<uint8_t>& is_match = automaton->match_;
  is_match.assign(n, 0);
  for (size_t s = 0; s < n; ++s) is_match[s] = std::binary_search(sets[s].begin(), sets[s].end(), match);
  // Live states: those from which a match is reachable, found backwards from the matching ones.
  std::vector<std::vector<uint32_t>> predecessors(n);
  for (size_t s = 0; s < n; ++s) {
    for (size_t b = 0; b < 256; ++b) {
      const uint32_t t = table[s * 256 + b];
      // States are scanned in ascending order, so a repeat of `s` can only be the last entry, and
      // looking at back() is enough to keep the list free of duplicates.
      if (t != kNoState && (predecessors[t].empty() || predecessors[t].back() != s)) {
        predecessors[t].push_back(static_cast<uint32_t>(s));
      }
    }
  }
  std::vector<uint8_t> live(is_match);
  std::vector<uint32_t> pending;
  for (size_t s = 0; s < n; ++s)
    if (live[s]) pending.push_back(static_cast<uint32_t>(s));
  while (!pending.empty()) {
    const uint32_t t = pending.back();
    pending.pop_back();
    for (uint32_t s : predecessors[t]) {
      if (live[s]) continue;
      live[s] = 1;
      pending.push_back(s);
    }
  }
  // Only transitions are cleared. Dead states keep their numbers and rows, so num_states() still
  // counts them and no index has to be rewritten.
  for (uint32_t& t : table)
    if (t != kNoState && !live[t]) t = kNoState;
  return std::shared_ptr<const RegexAutomaton>(std::move(automaton));
}

bool RegexAutomaton::is_match(std::string_view key) const {
  State state = initial_state();
  for (char c : key) {
    state = next_state(state, static_cast<uint8_t>(c));
    if (!may_accept(state)) return false;
  }
  return accepts(state);
}

std::string RegexAutomaton::debug_text() const {
  std::string out = "Regex { pattern: \"";
  static constexpr char kHex[] = "0123456789abcdef";
  // The bytes are read as unsigned, since with a signed char those from 0x80 up would be negative
  // and land in the control character branch.
  for (unsigned char c : pattern_) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 15];
          out += '}';
        } else {
          // Bytes from 0x80 up pass through unchanged, which keeps multi-byte characters whole.
          out += static_cast<char>(c);
        }
    }
  }
  out += "\", states: " + std::to_string(num_states()) + " }";
  return out;
}

}  // namespace plat::automata
