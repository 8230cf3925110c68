#pragma once
// Compositions of scorers hold their members either by value (a concrete `final` scorer, called
// without an indirect call) or as an owned polymorphic scorer. `held` reaches the member either way.

#include <memory>
#include <type_traits>

namespace quarrix {

template <typename T>
inline T& held(T& member) {
  return member;
}
template <typename T>
inline T& held(std::unique_ptr<T>& member) {
  return *member;
}
template <typename T>
inline T& held(const std::unique_ptr<T>& member) {
  return *member;
}

// The scorer type behind a held member: T for T and for std::unique_ptr<T>.
template <typename H>
struct held_type {
  using type = H;
};
template <typename T>
struct held_type<std::unique_ptr<T>> {
  using type = T;
};
template <typename H>
using held_type_t = typename held_type<H>::type;

}  // namespace quarrix
