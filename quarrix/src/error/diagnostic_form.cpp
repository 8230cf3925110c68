/*
 * Renders names, strings and nested values in the compact or multi-line form used by the error
 * classes. Leaf strings are quoted first by quoted_text, and the tuple and struct functions then
 * wrap results that are already rendered. In multi-line mode each wrapper indents its payload by
 * four spaces, so depth builds up from the inside out.
 */
#include "quarrix/src/error/diagnostic_form.hpp"

#include <cstdint>
#include <cstdio>

#include "platform/text/utf8.hpp"

namespace quarrix {
namespace {

// Decodes one code point of well-formed UTF-8 starting at `i`, advancing `i`.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  const int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : 1;
  // The mask keeps the payload bits of the lead byte. For C3 A9, extra is 1 and the mask 0x1F, so
  // 3 is shifted by six and joined with 0x29 to give 0xE9.
  std::uint32_t cp = b0 & (0x3F >> extra);
  for (int k = 1; k <= extra && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += extra + 1;
  return cp;
}

bool is_printable(std::uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;  // control characters
  if (cp == 0xAD) return false;                               // soft hyphen
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064)) {
    return false;  // invisible format characters and separators
  }
  if (cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)) return false;
  return true;
}

// Shifts only the lines after a line break; the caller indents the first one. Line breaks within
// quoted text are already escaped, so they are not affected.
std::string indent_nested(const std::string& rendered) {
  std::string out;
  out.reserve(rendered.size() + 8);
  for (char c : rendered) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

}  // namespace

std::string quoted_text(std::string_view text) {
  // next_code_point relies on well-formed input, so the conversion must come before the loop.
  const std::string valid = plat::utf8_lossy(text);
  std::string out = "\"";
  std::size_t i = 0;
  while (i < valid.size()) {
    const std::size_t start = i;
    const std::uint32_t cp = next_code_point(valid, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (is_printable(cp)) {
      // Printable characters are copied as their original bytes, so non-ASCII letters stay
      // readable.
      out.append(valid, start, i - start);
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
    }
  }
  out += '"';
  return out;
}

std::string path_text(const std::filesystem::path& path) { return plat::utf8_lossy(path.native()); }

std::string optional_diagnostic(const std::optional<std::string>& rendered, bool multiline) {
  // The empty case has no parentheses, even in multi-line mode.
  if (!rendered) return "None";
  return tuple_diagnostic("Some", {*rendered}, multiline);
}

std::string tuple_diagnostic(std::string_view name, const std::vector<std::string>& payloads, bool multiline) {
  std::string out(name);
  if (multiline) {
    out += "(\n";
    // Each payload gets its own line and a comma, the last one included; the one-line form below
    // puts commas only between payloads.
    for (const auto& p : payloads) out += "    " + indent_nested(p) + ",\n";
    out += ")";
    return out;
  }
  out += "(";
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    if (i > 0) out += ", ";
    out += payloads[i];
  }
  out += ")";
  return out;
}

// Fields appear in the order given. The one-line form looks like Name { a: 1, b: 2 }.
std::string struct_diagnostic(std::string_view name,
                              const std::vector<std::pair<std::string_view, std::string>>& fields,
                              bool multiline) {
  std::string out(name);
  if (multiline) {
    out += " {\n";
    for (const auto& [field, value] : fields) {
      out += "    ";
      out += field;
      out += ": " + indent_nested(value) + ",\n";
    }
    out += "}";
    return out;
  }
  out += " { ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    out += fields[i].first;
    out += ": " + fields[i].second;
  }
  out += " }";
  return out;
}

}  // namespace quarrix
