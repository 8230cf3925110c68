/*
 * Grows one path string and keeps a stack of its earlier lengths, so that a pop is a truncation.
 */
#include "quarrix/common/json_path_writer.hpp"

#include <algorithm>

namespace quarrix {

void JsonPathWriter::push(std::string_view segment) {
  // Taken before the separator is added, so pop removes the separator as well.
  marks_.push_back(path_.size());
  // Counts marks rather than path bytes, so an empty first segment is still followed by a
  // separator.
  if (marks_.size() > 1) path_.push_back(kJsonPathSegmentSep);
  const std::size_t from = path_.size();
  path_.append(segment);
  if (expand_dots_) std::replace(path_.begin() + static_cast<std::ptrdiff_t>(from), path_.end(), '.', kJsonPathSegmentSep);
}

void JsonPathWriter::pop() {
  if (marks_.empty()) return;
  path_.resize(marks_.back());
  marks_.pop_back();
}

}  // namespace quarrix
