// Scan requests: the object and array forms, and every refusal with its exact text and position.
#include "quarrix-extension/quarrix-client/src/scan_request/scan_request.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/json/json_record.hpp"

namespace quarrix::client {
namespace {

// A stand-in entry reader: an entry is an object, read as its "field" text.
plat::Result<std::string> read_entry(const plat::json::Value& v) {
  // An entry that is not an object gives an error here, which lets the refusal tests see an
  // entry's own message and position pass through the request reader unchanged.
  if (!v.is_object()) return plat::fail(plat::json::invalid_type(v, "struct FilterEntry"));
  const plat::json::Value* field = v.find("field");
  // An object without text under this key still yields an entry, an empty string, so the number of
  // filters matches the number of objects.
  return field != nullptr && field->is_string() ? field->text : std::string();
}

Result<FilterDescriptorOf<std::string>> parse(std::string_view text) {
  return parse_filter_descriptor_with<std::string>(text, read_entry);
}

// Each row compares all three decoded parts, so it also pins down which of them must stay empty.
TEST(ScanRequest, Accepted) {
  struct Case {
    std::string text;
    std::vector<std::string> filters;
    std::optional<std::uint64_t> limit;
    std::optional<bool> count_only;
  };
  // The rows cover the edges: a limit of 0 differs from no limit, 18446744073709551615 is the
  // largest 64-bit value, an escaped key matches once decoded, and "Limit" with a capital is an
  // unknown key whose text value is ignored.
  const std::vector<Case> cases = {
      {R"({"filters": []})", {}, {}, {}},
      {R"({"filters": [], "limit": null, "count_only": null})", {}, {}, {}},
      {R"({"count_only": true, "limit": 0, "filters": [{"field": "a"}, {"field": "b"}]})", {"a", "b"}, 0, true},
      {R"({"limit": 18446744073709551615, "filters": []})", {}, 18446744073709551615ULL, {}},
      {R"({"filters": [], "extra": {"nested": [1, {"x": null}]}, "Limit": "ignored"})", {}, {}, {}},
      {R"({"filt\u0065rs": [{"field": "x"}]})", {"x"}, {}, {}},
      {"[[]]", {}, {}, {}},
      {"[[], 10]", {}, 10, {}},
      {" \n\t[[{\"field\": \"y\"}], null, false] \r\n", {"y"}, {}, false},
  };
  for (const Case& c : cases) {
    // The trace adds the row's text to a failure message. A failed ASSERT leaves the whole test,
    // so the rows after it do not run.
    SCOPED_TRACE(c.text);
    auto d = parse(c.text);
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->filters, c.filters);
    EXPECT_EQ(d->limit, c.limit);
    EXPECT_EQ(d->count_only, c.count_only);
  }
}

TEST(ScanRequest, RefusedWithPosition) {
  // A bad number is placed at its last character: in the third row the minus sign is column 26 and
  // the digit column 27. A duplicate key is placed at its closing quote, and a missing field at
  // the brace that closes the object.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "missing field `filters` at line 1 column 2"},
      {"{\n  \"limit\": 3\n}", "missing field `filters` at line 3 column 1"},
      {R"({"filters": [], "limit": -1})", "invalid value: integer `-1`, expected u64 at line 1 column 27"},
      {R"({"filters": [], "limit": 2.5})", "invalid type: floating point `2.5`, expected u64 at line 1 column 28"},
      {R"({"filters": [], "limit": 18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 45"},
      {R"({"filters": [], "count_only": "yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 35"},
      {R"({"filters": null})", "invalid type: null, expected a sequence at line 1 column 16"},
      {R"({"filters": [], "filters": []})", "duplicate field `filters` at line 1 column 25"},
      {R"({"filters": [7]})", "invalid type: integer `7`, expected struct FilterEntry at line 1 column 14"},
      // Met in document order: the bad limit comes before the duplicate key.
      {R"({"limit": -1, "filters": [], "filters": []})",
       "invalid value: integer `-1`, expected u64 at line 1 column 12"},
      {R"({"filters": []} x)", "trailing characters at line 1 column 17"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"[]", "invalid length 0, expected struct FilterDescriptor with 3 elements at line 1 column 2"},
      {"[[], 1, true, 3]", "trailing characters at line 1 column 15"},
      {"[[],\n 1,\n true ,\n  {}]", "trailing characters at line 4 column 3"},
      {"[[], -1]", "invalid value: integer `-1`, expected u64 at line 1 column 7"},
      {R"("x")", "invalid type: string \"x\", expected struct FilterDescriptor at line 1 column 3"},
      {"null", "invalid type: null, expected struct FilterDescriptor at line 1 column 4"},
      {"12", "invalid type: integer `12`, expected struct FilterDescriptor at line 1 column 2"},
      {"true", "invalid type: boolean `true`, expected struct FilterDescriptor at line 1 column 4"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto d = parse(text);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind(), QuarrixErrorKind::InvalidArgument);
    // The whole message is compared, so a change of wording or of position in the JSON reader
    // shows up here as well.
    EXPECT_EQ(d.error().message(), "invalid filter JSON: " + message);
  }
}

TEST(ScanRequest, NestingLimit) {
  // The document itself is one level: 127 levels in all are read, 128 are refused.
  const auto nested = [](int depth) {
    // The object is one level and the brackets add depth - 1 more. They sit under an unknown key,
    // so the limit is shown to hold even for values the request ignores.
    return R"({"filters": [], "x": )" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(parse(nested(127)));
  auto d = parse(nested(128));
  ASSERT_FALSE(d);
  // The text before the brackets is 21 characters long, so the 127 opening brackets fill columns
  // 22 to 148. The last of them opens level 128, where the parser stops.
  EXPECT_EQ(d.error().message(), "invalid filter JSON: recursion limit exceeded at line 1 column 148");
}

}  // namespace
}  // namespace quarrix::client
