/*
 * Converts facets between slash-separated text and the encoded form: from_text resolves escapes
 * while it encodes, segments() splits the encoded bytes, and to_path_string() puts the escapes
 * back.
 */
#include "quarrix/src/schema/facet.hpp"

namespace quarrix {

tl::expected<Facet, FacetParseError> Facet::from_text(std::string_view text) {
  if (text.empty() || text.front() != '/') return tl::unexpected(FacetParseError{std::string(text)});
  Facet f;
  // Starting at 1 skips the leading slash, so "/a/b" encodes as a, 0x00, b and "/" alone gives the
  // root.
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      if (i + 1 < text.size()) f.encoded_.push_back(text[++i]);  // a lone trailing backslash disappears
    } else if (c == '/') {
      f.encoded_.push_back('\0');
    } else {
      f.encoded_.push_back(c);
    }
  }
  return f;
}

std::vector<std::string_view> Facet::segments() const {
  std::vector<std::string_view> out;
  if (encoded_.empty()) return out;
  std::string_view rest = encoded_;
  while (true) {
    const auto sep = rest.find('\0');
    // The views point into encoded_, so they are valid only while this facet lives unchanged.
    out.push_back(rest.substr(0, sep));
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  return out;
}

std::string Facet::to_path_string() const {
  std::string out;
  const auto segs = segments();
  if (segs.empty()) return "/";
  for (const auto seg : segs) {
    out.push_back('/');
    for (const char c : seg) {
      if (c == '/' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace quarrix
