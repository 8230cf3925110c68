#pragma once
// The two bounds of a range, each Included, Excluded or Unbounded, over terms or key bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarrix/src/schema/term.hpp"

namespace quarrix {

template <typename T>
class Bound {
 public:
  enum class Kind : std::uint8_t { Included = 0, Excluded = 1, Unbounded = 2 };

  static Bound included(T value) { return Bound(Kind::Included, std::move(value)); }
  static Bound excluded(T value) { return Bound(Kind::Excluded, std::move(value)); }
  static Bound unbounded() { return Bound(Kind::Unbounded, std::nullopt); }

  Kind kind() const { return kind_; }
  bool is_unbounded() const { return kind_ == Kind::Unbounded; }
  // The bound's value; none when unbounded.
  const T* value() const { return value_ ? &*value_ : nullptr; }

  template <typename F>
  auto map(F&& f) const -> Bound<decltype(f(std::declval<const T&>()))> {
    using U = decltype(f(std::declval<const T&>()));
    switch (kind_) {
      case Kind::Included: return Bound<U>::included(f(*value_));
      case Kind::Excluded: return Bound<U>::excluded(f(*value_));
      default: return Bound<U>::unbounded();
    }
  }

 private:
  Bound(Kind kind, std::optional<T> value) : kind_(kind), value_(std::move(value)) {}
  Kind kind_;
  std::optional<T> value_;
};

template <typename T>
struct BoundsRange {
  Bound<T> lower_bound;
  Bound<T> upper_bound;
};

using TermBound = Bound<Term>;
using KeyBytesBound = Bound<std::vector<std::uint8_t>>;

// A bound of a term becomes a bound of its value bytes (the type code dropped).
KeyBytesBound bound_term_value_bytes(const TermBound& bound);

// "Included(Term(...))", "Excluded(Term(...))" or "Unbounded".
std::string bound_text(const TermBound& bound);

}  // namespace quarrix
