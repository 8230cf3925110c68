#pragma once
// Benchmarks stop at the first failure: these unwrap a result or throw its text.
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/error/error.hpp"
#include "quarrix/src/error/quarrix_error.hpp"

namespace quarrix::bench {

template <typename T>
T check(Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().text());
  return std::move(*r);
}
template <typename T>
T check(plat::Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().message());
  return std::move(*r);
}
inline void check(const Status& s, const char* what) {
  if (!s) throw std::runtime_error(std::string(what) + ": " + s.error().text());
}

}  // namespace quarrix::bench
