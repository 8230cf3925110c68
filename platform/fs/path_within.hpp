#pragma once
// Whether one path lies inside another, by whole components.

#include <filesystem>

namespace plat {

// True when `inner` equals `outer` or lies below it, comparing whole components ("/a/bc" is not below
// "/a/b"). Both paths should be canonical; a trailing separator on `outer` is ignored.
inline bool path_is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace plat
