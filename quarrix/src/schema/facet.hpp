#pragma once
// A hierarchical facet path such as /category/books. Its encoded form is the segments joined by byte
// 0x00 (the root has the empty form); its text form is a slash before each segment, with a backslash
// making the next character literal.

#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"

namespace quarrix {

struct FacetParseError {
  std::string text;
  std::string message() const { return "Failed to parse the facet string: '" + text + "'"; }
  bool operator==(const FacetParseError&) const = default;
};

class Facet {
 public:
  static Facet root() { return Facet(); }
  static tl::expected<Facet, FacetParseError> from_text(std::string_view text);
  // Wraps encoded bytes as they appear in a term (no check beyond what the caller did).
  static Facet from_encoded(std::string encoded) {
    Facet f;
    f.encoded_ = std::move(encoded);
    return f;
  }

  const std::string& encoded_str() const { return encoded_; }
  bool is_root() const { return encoded_.empty(); }
  std::vector<std::string_view> segments() const;
  // "/" and the segments joined by "/", with '/' and '\' inside a segment escaped by a backslash, so
  // the text parses back to the same facet.
  std::string to_path_string() const;
  // "Facet(" + the path text + ")".
  std::string to_string() const { return "Facet(" + to_path_string() + ")"; }

  bool operator==(const Facet&) const = default;
  auto operator<=>(const Facet&) const = default;

 private:
  std::string encoded_;
};

}  // namespace quarrix
