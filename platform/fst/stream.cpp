// Ordered streams over a map: a depth-first walk in label order, narrowed by key bounds and an
// optional automaton.
//
// Bounds are followed along their "edges": a frame is on the lower (upper) edge while the key
// leading to it equals the bound's prefix of the same length. Off an edge no comparison is needed;
// on the lower edge the walk starts at the bound's next byte, and on the upper edge a greater label
// ends the whole stream, since every later key is greater still.

#include <algorithm>
#include <string>

#include "platform/fst/format.hpp"
#include "platform/fst/map.hpp"

namespace plat::fst {
namespace {

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

constexpr uint8_t kLowerEdge = 1;
constexpr uint8_t kUpperEdge = 2;
constexpr uint8_t kAlways = 4;  // every key below is accepted: the automaton is no longer asked

struct Frame {
  Node node;
  uint64_t output = 0;  // sum of the outputs on the way to this node
  Automaton::State state = 0;
  size_t next = 0;      // next transition to follow
  int previous_label = -1;
  uint8_t flags = 0;
  bool started = false;  // the node's own key was considered
};

}  // namespace

class Stream::Impl {
 public:
  Impl(Map map, std::shared_ptr<const Automaton> automaton, std::vector<uint8_t> lower, bool lower_inclusive,
       bool has_lower, std::vector<uint8_t> upper, bool upper_inclusive, bool has_upper)
      : map_(std::move(map)),
        automaton_(std::move(automaton)),
        lower_(std::move(lower)),
        upper_(std::move(upper)),
        lower_inclusive_(lower_inclusive),
        upper_inclusive_(upper_inclusive) {
    Frame root;
    root.node = map_.root();
    if (has_lower) root.flags |= kLowerEdge;
    if (has_upper) root.flags |= kUpperEdge;
    if (automaton_) {
      root.state = automaton_->initial_state();
      if (!automaton_->may_accept(root.state)) return;
      if (automaton_->will_always_match(root.state)) root.flags |= kAlways;
    } else {
      root.flags |= kAlways;
    }
    stack_.push_back(root);
  }

  Result<bool> next();

  std::vector<uint8_t> key_;
  uint64_t value_ = 0;

 private:
  Result<bool> corrupt(Error error) {
    stack_.clear();
    error_ = std::move(error);
    return fail(*error_);
  }

  Map map_;
  std::shared_ptr<const Automaton> automaton_;
  std::vector<uint8_t> lower_;
  std::vector<uint8_t> upper_;
  bool lower_inclusive_;
  bool upper_inclusive_;
  std::vector<Frame> stack_;
  std::optional<Error> error_;
  uint64_t yielded_ = 0;
};

Result<bool> Stream::Impl::next() {
  if (error_) return fail(*error_);
  while (!stack_.empty()) {
    Frame& f = stack_.back();
    const size_t depth = stack_.size() - 1;

    if (!f.started) {
      f.started = true;
      bool yield = f.node.is_final();
      if (f.flags & kLowerEdge) {
        if (depth < lower_.size()) {
          yield = false;  // a proper prefix of the lower bound is below it
          f.next = f.node.lower_bound(lower_[depth]);
        } else {
          yield = yield && lower_inclusive_;
        }
      }
      bool last = false;
      if ((f.flags & kUpperEdge) && depth == upper_.size()) {
        yield = yield && upper_inclusive_;
        last = true;  // every later key extends the upper bound or follows it
      }
      if (yield && !(f.flags & kAlways)) yield = automaton_->accepts(f.state);
      if (yield) value_ = f.output + f.node.final_output();
      if (last) stack_.clear();
      if (yield) {
        if (++yielded_ > map_.len()) {
          return corrupt(Error("map yields more keys than the " + std::to_string(map_.len()) + " it claims",
                               ErrorKind::Parse));
        }
        return true;
      }
      continue;
    }

    if (f.next >= f.node.num_transitions()) {
      stack_.pop_back();
      if (depth > 0) key_.pop_back();
      continue;
    }
    const Transition t = f.node.transition(f.next++);
    if (static_cast<int>(t.label) <= f.previous_label) {
      return corrupt(Error("node at address " + std::to_string(f.node.address()) + ": labels out of order",
                           ErrorKind::Parse));
    }
    f.previous_label = t.label;

    uint8_t flags = 0;
    if (f.flags & kUpperEdge) {  // here depth < upper_.size()
      if (t.label > upper_[depth]) {
        stack_.clear();
        break;
      }
      if (t.label == upper_[depth]) flags |= kUpperEdge;
    }
    if ((f.flags & kLowerEdge) && depth < lower_.size()) {
      if (t.label < lower_[depth]) continue;
      if (t.label == lower_[depth]) flags |= kLowerEdge;
    }
    Automaton::State state = 0;
    if (f.flags & kAlways) {
      flags |= kAlways;
    } else {
      state = automaton_->next_state(f.state, t.label);
      if (!automaton_->may_accept(state)) continue;
      if (automaton_->will_always_match(state)) flags |= kAlways;
    }
    // Targets always lie below their node (format.hpp), so the walk cannot come back to a node
    // on its own path; its depth is bounded by the longest key a builder writes.
    if (key_.size() >= kMaxKeyLength) {
      return corrupt(Error("path longer than the " + std::to_string(kMaxKeyLength) + " bytes of the longest key",
                           ErrorKind::Parse));
    }
    auto child = map_.node(t.target);
    if (!child) return corrupt(child.error());

    Frame c;
    c.node = *child;
    c.output = f.output + t.output;
    c.state = state;
    c.flags = flags;
    stack_.push_back(c);
    key_.push_back(t.label);
  }
  return false;
}

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

Result<bool> Stream::next() { return impl_->next(); }
std::span<const uint8_t> Stream::key() const { return impl_->key_; }
std::string_view Stream::key_view() const {
  return {reinterpret_cast<const char*>(impl_->key_.data()), impl_->key_.size()};
}
uint64_t Stream::value() const { return impl_->value_; }

StreamBuilder& StreamBuilder::ge(std::span<const uint8_t> key) {
  lower_ = Bound{{key.begin(), key.end()}, true};
  return *this;
}
StreamBuilder& StreamBuilder::gt(std::span<const uint8_t> key) {
  lower_ = Bound{{key.begin(), key.end()}, false};
  return *this;
}
StreamBuilder& StreamBuilder::le(std::span<const uint8_t> key) {
  upper_ = Bound{{key.begin(), key.end()}, true};
  return *this;
}
StreamBuilder& StreamBuilder::lt(std::span<const uint8_t> key) {
  upper_ = Bound{{key.begin(), key.end()}, false};
  return *this;
}
StreamBuilder& StreamBuilder::ge(std::string_view key) { return ge(as_bytes(key)); }
StreamBuilder& StreamBuilder::gt(std::string_view key) { return gt(as_bytes(key)); }
StreamBuilder& StreamBuilder::le(std::string_view key) { return le(as_bytes(key)); }
StreamBuilder& StreamBuilder::lt(std::string_view key) { return lt(as_bytes(key)); }

Stream StreamBuilder::into_stream() const {
  return Stream(std::make_unique<Stream::Impl>(
      map_, automaton_, lower_ ? lower_->key : std::vector<uint8_t>{}, lower_ ? lower_->inclusive : true,
      lower_.has_value(), upper_ ? upper_->key : std::vector<uint8_t>{}, upper_ ? upper_->inclusive : true,
      upper_.has_value()));
}

}  // namespace plat::fst
