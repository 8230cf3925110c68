#pragma once
// Test support: the field entries that the golden schemas of the schema's JSON test and of the
// meta.json test share, each as the pretty writer prints it, and the schema array around them.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace quarrix::golden_schema {

inline constexpr std::string_view kCountEntry = R"({
  "name": "count",
  "type": "u64",
  "options": {
    "indexed": true,
    "fieldnorms": true,
    "fast": true,
    "stored": false
  }
})";

inline constexpr std::string_view kDeltaEntry = R"({
  "name": "delta",
  "type": "i64",
  "options": {
    "indexed": false,
    "fieldnorms": false,
    "fast": true,
    "stored": true,
    "coerce": true
  }
})";

inline constexpr std::string_view kScoreEntry = R"({
  "name": "score",
  "type": "f64",
  "options": {
    "indexed": false,
    "fieldnorms": false,
    "fast": true,
    "stored": false
  }
})";

inline constexpr std::string_view kFlagEntry = R"({
  "name": "flag",
  "type": "bool",
  "options": {
    "indexed": true,
    "fieldnorms": false,
    "fast": false,
    "stored": true
  }
})";

// The date field "created", with `precision` as written.
inline std::string created_entry(std::string_view precision) {
  return std::string(R"({
  "name": "created",
  "type": "date",
  "options": {
    "indexed": true,
    "fieldnorms": true,
    "fast": true,
    "stored": true,
    "precision": ")") +
         std::string(precision) + R"("
  }
})";
}

inline constexpr std::string_view kCategoryEntry = R"({
  "name": "category",
  "type": "facet",
  "options": {
    "stored": true
  }
})";

inline constexpr std::string_view kBlobEntry = R"({
  "name": "blob",
  "type": "bytes",
  "options": {
    "indexed": false,
    "fieldnorms": false,
    "fast": true,
    "stored": true
  }
})";

inline constexpr std::string_view kAttrsEntry = R"({
  "name": "attrs",
  "type": "json_object",
  "options": {
    "stored": true,
    "indexing": null,
    "fast": false,
    "expand_dots_enabled": false
  }
})";

inline constexpr std::string_view kPeerEntry = R"({
  "name": "peer",
  "type": "ip_addr",
  "options": {
    "fast": true,
    "stored": false,
    "indexed": true,
    "fieldnorms": false
  }
})";

// The schema array holding `entries` as the pretty writer prints it when the array itself stands
// `indent` spaces in: from its "[" to its "]", without a line feed after.
inline std::string pretty_schema_array(std::initializer_list<std::string_view> entries, std::size_t indent = 0) {
  const std::string pad(indent + 2, ' ');
  std::string out = "[";
  const char* separator = "\n";
  for (std::string_view entry : entries) {
    out += separator;
    separator = ",\n";
    out += pad;
    for (char c : entry) {
      out += c;
      if (c == '\n') out += pad;
    }
  }
  out += '\n';
  out.append(indent, ' ');
  out += ']';
  return out;
}

}  // namespace quarrix::golden_schema
