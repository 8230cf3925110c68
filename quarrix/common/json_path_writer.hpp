#pragma once
// Builds the path part of a JSON term: segments separated by byte 0x01. With `expand_dots` set, a '.'
// inside a segment also becomes a segment boundary. `pop` undoes the matching `push`.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quarrix {

inline constexpr char kJsonPathSegmentSep = '\x01';
inline constexpr char kJsonEndOfPath = '\0';

class JsonPathWriter {
 public:
  explicit JsonPathWriter(bool expand_dots = false) : expand_dots_(expand_dots) {}

  void set_expand_dots(bool expand_dots) { expand_dots_ = expand_dots; }
  void push(std::string_view segment);
  void pop();
  void clear() {
    path_.clear();
    marks_.clear();
  }
  const std::string& as_str() const { return path_; }

 private:
  std::string path_;
  std::vector<std::size_t> marks_;
  bool expand_dots_;
};

}  // namespace quarrix
