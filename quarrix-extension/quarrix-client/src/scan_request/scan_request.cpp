/*
 * Parses the whole text into a JSON value, then walks its top level once, as an object or as an
 * array, and passes each value to one field decoder that both forms share. Filter entries reach
 * the caller's visitor during that walk, so a refusal further on can come after some entries were
 * already visited. Any refusal ends the walk, and the public function wraps its text as an invalid
 * argument.
 */
#include "quarrix-extension/quarrix-client/src/scan_request/scan_request.hpp"

#include <array>

#include "platform/json/json_record.hpp"

namespace quarrix::client {
namespace {

namespace json = plat::json;

constexpr std::string_view kRecordName = "struct FilterDescriptor";
// The order here gives both the positions of the array form and the case numbers in read_field, so
// the two must change together.
constexpr std::array<json::FieldSpec, 3> kFields = {{{"filters", true}, {"limit", false}, {"count_only", false}}};

// The byte offset of a position (1-based line, column of the character) in `text`.
std::size_t offset_of(std::string_view text, json::Position pos) {
  std::size_t offset = 0;
  for (std::uint32_t line = 1; line < pos.line && offset < text.size(); ++offset) {
    if (text[offset] == '\n') ++line;
  }
  return offset + (pos.column == 0 ? 0 : pos.column - 1);
}

json::Position position_of(std::string_view text, std::size_t offset) {
  json::Position pos;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++pos.line;
      pos.column = 0;
    } else {
      ++pos.column;
    }
  }
  pos.column += 1;
  return pos;
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// An array form with more elements than fields is refused where the surplus begins, as a reader of the
// array would stop there: at the first character of the fourth element.
plat::Error surplus_element(std::string_view text, const json::Value& last_field) {
  // The end of a value is its last character, hence the + 1. For "[[], 1, true, 3]" the scan
  // starts at offset 12, skips the comma and the space, and reports offset 14 as column 15.
  std::size_t i = offset_of(text, last_field.end) + 1;
  while (i < text.size() && (is_json_space(text[i]) || text[i] == ',')) ++i;
  return plat::Error("trailing characters" + json::at(position_of(text, i)), plat::ErrorKind::Parse);
}

// Decodes one field's value into the header, in the order the reader meets them.
plat::Status read_field(std::size_t field, const json::Value& value, const FilterEntryVisitor& visit_entry,
                        ScanRequestHeader& header) {
  switch (field) {
    case 0:
      if (!value.is_array()) return plat::fail(json::invalid_type(value, "a sequence"));
      for (const json::Value& entry : value.items) {
        if (auto st = visit_entry(entry); !st) return st;
      }
      return {};
    case 1:
      // A null leaves the optional empty, just as an absent key does.
      if (!value.is_null()) {
        auto n = json::as_u64(value);
        if (!n) return plat::fail(std::move(n.error()));
        header.limit = *n;
      }
      return {};
    default:
      if (!value.is_null()) {
        auto flag = json::as_bool(value);
        if (!flag) return plat::fail(std::move(flag.error()));
        header.count_only = *flag;
      }
      return {};
  }
}

plat::Result<ScanRequestHeader> read(std::string_view text, const FilterEntryVisitor& visit_entry) {
  auto document = json::parse(text);
  if (!document) return plat::fail(std::move(document.error()));
  ScanRequestHeader header;
  if (document->is_object()) {
    std::array<bool, kFields.size()> seen{};
    for (std::size_t m = 0; m < document->keys.size(); ++m) {
      std::size_t field = 0;
      while (field < kFields.size() && kFields[field].name != document->keys[m]) ++field;
      if (field == kFields.size()) continue;
      // Checked before the repeated value is decoded, so a second filters list never reaches the
      // visitor. A null counts as seen too.
      if (seen[field]) return plat::fail(json::duplicate_field(kFields[field].name, document->key_ends[m]));
      seen[field] = true;
      if (auto st = read_field(field, document->values[m], visit_entry, header); !st) return plat::fail(st.error());
    }
    if (!seen[0]) return plat::fail(json::missing_field(kFields[0].name, document->end));
    return header;
  }
  if (document->is_array()) {
    const auto& items = document->items;
    if (items.empty()) {
      return plat::fail(plat::Error("invalid length 0, expected " + std::string(kRecordName) + " with 3 elements" +
                                        json::at(document->end),
                                    plat::ErrorKind::Parse));
    }
    for (std::size_t field = 0; field < items.size() && field < kFields.size(); ++field) {
      if (auto st = read_field(field, items[field], visit_entry, header); !st) return plat::fail(st.error());
    }
    // Surplus elements are refused only after the three fields were decoded, so a bad limit is
    // reported first. An array of one or two elements is accepted.
    if (items.size() > kFields.size()) return plat::fail(surplus_element(text, items[kFields.size() - 1]));
    return header;
  }
  return plat::fail(json::invalid_type(*document, kRecordName));
}

}  // namespace

Result<ScanRequestHeader> read_scan_request(std::string_view text, const FilterEntryVisitor& visit_entry) {
  auto header = read(text, visit_entry);
  if (!header) return fail(QuarrixError::invalid_argument("invalid filter JSON: " + header.error().message()));
  return std::move(*header);
}

}  // namespace quarrix::client
