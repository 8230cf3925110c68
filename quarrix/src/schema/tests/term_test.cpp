/*
 * Builds terms for each value type and checks their byte layout, their order, their typed
 * accessors and their printed form. A JSON term grows in two steps: json_prefix writes the path,
 * then json_term_with_typed_value adds a value read from text. The last tests cover how dotted
 * paths are split, written and matched to schema fields, with a slow lookup as the reference for
 * find_field.
 */
#include "quarrix/src/schema/term.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "quarrix/common/json_path_writer.hpp"
#include "quarrix/src/schema/json_path.hpp"

namespace quarrix {
namespace {

using namespace std::string_literals;

// Returns the message of the exception f throws, or "no fault" when it returns normally. Tests
// compare the exact message where it is fixed, and otherwise only require something other than "no
// fault".
std::string fault_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no fault";
}

// Takes the length from the span, so the zero byte that ends a JSON path survives into the
// comparison.
std::string bytes_str(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

TEST(Term, NumbersRoundTripAndSortAsTheirValues) {
  const Field f(0);
  for (std::uint64_t v : {std::uint64_t{0}, std::numeric_limits<std::uint64_t>::max()}) {
    EXPECT_EQ(Term::from_field_u64(f, v).value().as_u64(), v);
  }
  // In ascending order, because each term is also compared with the one before it; the step from
  // -1 to 0 fails if the sign bit is not handled.
  const std::vector<std::int64_t> ints = {std::numeric_limits<std::int64_t>::min(), -1, 0,
                                          std::numeric_limits<std::int64_t>::max()};
  for (std::size_t i = 0; i < ints.size(); ++i) {
    EXPECT_EQ(Term::from_field_i64(f, ints[i]).value().as_i64(), ints[i]);
    if (i > 0) {
      EXPECT_LT(Term::from_field_i64(f, ints[i - 1]), Term::from_field_i64(f, ints[i]));
    }
  }
  const double inf = std::numeric_limits<double>::infinity();
  // -0.0 and 0.0 are neighbours here: they are equal as doubles, yet their terms must differ and
  // sort in this order.
  const std::vector<double> floats = {-inf, -2.0, -1.5, -1.0, -0.0, 0.0, 1.0, inf};
  for (std::size_t i = 0; i < floats.size(); ++i) {
    const auto back = Term::from_field_f64(f, floats[i]).value().as_f64();
    ASSERT_TRUE(back.has_value());
    // The value comparison below treats -0.0 and 0.0 as equal, so only the sign bit shows that the
    // zero came back unchanged.
    EXPECT_EQ(std::signbit(*back), std::signbit(floats[i]));
    EXPECT_EQ(*back, floats[i]);
    if (i > 0) {
      EXPECT_LT(Term::from_field_f64(f, floats[i - 1]), Term::from_field_f64(f, floats[i]));
    }
  }
  const DateTime before{-1'500'000'000}, after{1'700'000'000'123'456'789};
  EXPECT_EQ(Term::from_field_date(f, before).value().as_date(), before);
  EXPECT_EQ(Term::from_field_date(f, after).value().as_date(), after);
  EXPECT_LT(Term::from_field_date(f, before), Term::from_field_date(f, after));
  EXPECT_EQ(Term::from_field_bool(f, true).value().as_bool(), true);
  // Index date terms hold whole seconds, truncated toward zero also before 1970.
  EXPECT_EQ(Term::from_field_date_for_index(f, DateTime{1'704'067'200'500'000'000}).value().as_date(),
            DateTime{1'704'067'200'000'000'000});
  // -1.5 s becomes -1 s; rounding down would give -2 s.
  EXPECT_EQ(Term::from_field_date_for_index(f, before).value().as_date(), DateTime{-1'000'000'000});
  // Fixed byte layout: 'i' -1 is 0x7f ff .. ff, the dictionary key is everything after the type code.
  const Term minus_one = Term::from_field_i64(f, -1);
  // -1 is all ones in two's complement. Flipping the sign bit turns the first byte into 0x7f, and
  // with the high byte first, negative numbers sort below 0, which starts with 0x80.
  EXPECT_EQ(minus_one.serialized_term(),
            (std::vector<std::uint8_t>{'i', 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  EXPECT_EQ(minus_one.serialized_value_bytes().size(), 8u);
}

TEST(Term, AccessorsAnswerNoneOnWrongCodeOrLength) {
  // One byte short of and one byte beyond the eight a number needs. Both must give no value rather
  // than a number read from part of the bytes, and the printed form leaves the value blank.
  for (std::size_t len : {7u, 9u}) {
    Term t = Term::with_type(ValueType::U64, Field(0));
    t.append_bytes(std::vector<std::uint8_t>(len, 1));
    EXPECT_EQ(t.value().as_u64(), std::nullopt);
    EXPECT_EQ(t.to_string(), "Term(field=0, type=U64, )");
  }
  const Term text = Term::from_field_text(Field(0), "x");
  EXPECT_EQ(text.value().as_u64(), std::nullopt);
  EXPECT_EQ(text.value().as_str(), "x");
  Term bad_utf8 = Term::with_type(ValueType::Str, Field(2));
  // 0xff can never begin a UTF-8 sequence, so the bytes are no text although the type code says
  // Str.
  bad_utf8.append_bytes(std::vector<std::uint8_t>{0xff, 0xfe});
  EXPECT_EQ(bad_utf8.value().as_str(), std::nullopt);
  EXPECT_EQ(bad_utf8.to_string(), "Term(field=2, type=Str, )");
  EXPECT_EQ(Term::from_field_u64(Field(0), 1).value().as_ip_addr(), std::nullopt);
}

TEST(Term, MalformedTermsAreProgrammingErrors) {
  Term bad = Term::with_type(ValueType::Str, Field(0));
  // serialized_term returns a reference to the term's own buffer, so this overwrites the type
  // code, its first byte, in place.
  const_cast<std::vector<std::uint8_t>&>(bad.serialized_term())[0] = 'x';
  EXPECT_EQ(fault_text([&] { (void)bad.typ(); }), "The term has an invalid type code");
  EXPECT_EQ(fault_text([&] { (void)bad.value().as_u64(); }), "The term has an invalid type code");
  // With no bytes there is no type code to read. Only the start of the message is compared, as
  // rfind with position 0 matches nothing but a prefix.
  EXPECT_EQ(fault_text([&] { (void)ValueBytes({}).typ(); }).rfind("index out of bounds", 0), 0u);

  const Term prefix = Term::json_prefix(Field(0), "a", false);
  EXPECT_EQ(fault_text([&] { json_term_with_typed_value(Term::from_field_u64(Field(0), 1), "1", false); }),
            "expecting a Term with a json type and json path");
  Term no_end = Term::with_type(ValueType::Json, Field(0));
  // Adds a path without its closing zero byte, so there is no complete path for a typed value to
  // follow.
  no_end.append_bytes(std::vector<std::uint8_t>{'a'});
  EXPECT_EQ(fault_text([&] { json_term_with_typed_value(no_end, "1", false); }),
            "expecting a Term with a json type and json path");
  Term with_value = *json_term_with_typed_value(prefix, "1", false);
  // A term holds one value after its path; a second one is refused, not appended.
  EXPECT_NE(fault_text([&] { json_term_with_typed_value(with_value, "1", false); }), "no fault");
  // A bare prefix has a finished path and nothing behind it, so there is no value to return. In
  // the next check no path end exists, and all the bytes count as the value.
  EXPECT_NE(fault_text([&] { (void)prefix.raw_value_bytes(); }), "no fault");
  EXPECT_EQ(no_end.raw_value_bytes(), std::vector<std::uint8_t>{'a'});
}

TEST(Term, TextForms) {
  Ipv6Addr ip{};
  // Two 0xff bytes ahead of the last four make an IPv4-mapped address, which prints its tail in
  // dotted form; bytes 13 and 14 stay zero.
  ip[10] = 0xff, ip[11] = 0xff, ip[12] = 127, ip[15] = 1;
  const std::vector<std::uint8_t> raw = {1, 2, 255};
  // Floats always show that they are floats: 1.0 keeps its ".0", and large or small magnitudes
  // switch to an exponent without a plus sign. Text is quoted and escaped, while dates and
  // addresses are printed bare.
  const std::vector<std::pair<Term, std::string>> cases = {
      {Term::from_field_text(Field(3), "a\"b\\c\n"), R"(Term(field=3, type=Str, "a\"b\\c\n"))"},
      {Term::from_field_u64(Field(0), 42), "Term(field=0, type=U64, 42)"},
      {Term::from_field_i64(Field(0), -7), "Term(field=0, type=I64, -7)"},
      {Term::from_field_f64(Field(0), 1.0), "Term(field=0, type=F64, 1.0)"},
      {Term::from_field_f64(Field(0), -0.25), "Term(field=0, type=F64, -0.25)"},
      {Term::from_field_f64(Field(0), 1e16), "Term(field=0, type=F64, 1e16)"},
      {Term::from_field_f64(Field(0), 1.5e-5), "Term(field=0, type=F64, 1.5e-5)"},
      {Term::from_field_bool(Field(0), false), "Term(field=0, type=Bool, false)"},
      {Term::from_field_date(Field(0), DateTime{1'704'067'200'000'000'000}),
       "Term(field=0, type=Date, 2024-01-01T00:00:00Z)"},
      {Term::from_facet(Field(0), *Facet::from_text("/a/b")), "Term(field=0, type=Facet, Facet(/a/b))"},
      {Term::from_field_bytes(Field(0), raw), "Term(field=0, type=Bytes, [1, 2, 255])"},
      {Term::from_field_ip_addr(Field(0), ip), "Term(field=0, type=IpAddr, ::ffff:127.0.0.1)"},
      {*json_term_with_typed_value(Term::json_prefix(Field(1), "a.b", false), "5", false),
       "Term(field=1, type=Json, path=a.b, type=I64, 5)"},
  };
  for (const auto& [term, text] : cases) EXPECT_EQ(term.to_string(), text);
  // The value alone prints the same type and value without the field wrapper.
  EXPECT_EQ(Term::from_field_u64(Field(0), 9).value().to_string(), "type=U64, 9");
}

TEST(Term, JsonValuesTakeTheFirstTypedReadingThatFits) {
  const Term prefix = Term::json_prefix(Field(0), "k", false);
  struct Case {
    std::string text;
    // Empty when the text has no typed reading; check is then null and must not be called.
    std::optional<ValueType> type;
    std::function<void(const ValueBytes&)> check;
  };
  // The order of readings shows in values that fit several types: "12" would fit U64 and F64 but
  // becomes I64, and "1e3" is a whole number and so becomes I64 1000. 2^63 is one too large for
  // I64 and becomes U64, and 2^64 fits neither integer type and stays F64.
  const std::vector<Case> cases = {
      {"12", ValueType::I64, [](const ValueBytes& v) { EXPECT_EQ(v.as_i64(), 12); }},
      {"+12", ValueType::I64, [](const ValueBytes& v) { EXPECT_EQ(v.as_i64(), 12); }},
      {"-9223372036854775808", ValueType::I64,
       [](const ValueBytes& v) { EXPECT_EQ(v.as_i64(), std::numeric_limits<std::int64_t>::min()); }},
      {"18446744073709551615", ValueType::U64,
       [](const ValueBytes& v) { EXPECT_EQ(v.as_u64(), std::numeric_limits<std::uint64_t>::max()); }},
      {"1e3", ValueType::I64, [](const ValueBytes& v) { EXPECT_EQ(v.as_i64(), 1000); }},
      {"1.5", ValueType::F64, [](const ValueBytes& v) { EXPECT_EQ(v.as_f64(), 1.5); }},
      {"-1e30", ValueType::F64, [](const ValueBytes& v) { EXPECT_EQ(v.as_f64(), -1e30); }},
      // 2^63 as a float does not saturate into i64::MAX; 2^64 does not saturate into u64::MAX.
      {"9.223372036854775808e18", ValueType::U64,
       [](const ValueBytes& v) { EXPECT_EQ(v.as_u64(), std::uint64_t{1} << 63); }},
      {"1.8446744073709551616e19", ValueType::F64,
       [](const ValueBytes& v) { EXPECT_EQ(v.as_f64(), 18446744073709551616.0); }},
      {"-9.3e18", ValueType::F64, [](const ValueBytes& v) { EXPECT_EQ(v.as_f64(), -9.3e18); }},
      {"99999999999999999999", ValueType::F64, [](const ValueBytes& v) { EXPECT_EQ(v.as_f64(), 1e20); }},
      {"true", ValueType::Bool, [](const ValueBytes& v) { EXPECT_EQ(v.as_bool(), true); }},
      {"false", ValueType::Bool, [](const ValueBytes& v) { EXPECT_EQ(v.as_bool(), false); }},
      {"2024-01-01T00:00:00.5Z", ValueType::Date,
       [](const ValueBytes& v) { EXPECT_EQ(v.as_date(), DateTime{1'704'067'200'500'000'000}); }},
      {"2024-01-01T02:00:00+02:00", ValueType::Date,
       [](const ValueBytes& v) { EXPECT_EQ(v.as_date(), DateTime{1'704'067'200'000'000'000}); }},
      {"True", std::nullopt, nullptr},
      {"wolf", std::nullopt, nullptr},
      {"", std::nullopt, nullptr},
      {"9999-01-01T00:00:00Z", std::nullopt, nullptr},  // outside the nanosecond range
  };
  for (const auto& c : cases) {
    const auto term = json_term_with_typed_value(prefix, c.text, false);
    ASSERT_EQ(term.has_value(), c.type.has_value()) << c.text;
    // Leaves before check is called, since the cases without a type have none.
    if (!term) continue;
    const auto json = term->value().as_json();
    ASSERT_TRUE(json.has_value()) << c.text;
    // The path comes back without its closing zero byte.
    EXPECT_EQ(json->first, "k");
    EXPECT_EQ(json->second.typ(), *c.type) << c.text;
    c.check(json->second);
    // Each type accepted above, bool included, takes eight bytes once the path and the inner type
    // code are removed.
    EXPECT_EQ(term->raw_value_bytes().size(), 8u);
  }
  // The last argument cuts dates to whole seconds; the same text kept its half second in the cases
  // above.
  const auto truncated = json_term_with_typed_value(prefix, "2024-01-01T00:00:00.5Z", true);
  EXPECT_EQ(truncated->value().as_json()->second.as_date(), DateTime{1'704'067'200'000'000'000});
}

TEST(JsonPath, SplitWriteAndResolveAgainstTheSchema) {
  using Segs = std::vector<std::string>;
  // An unescaped dot separates, an escaped one belongs to the name, and a lone backslash at the
  // end is dropped. There is always at least one segment, even for empty text, and the reference
  // lookup below relies on that.
  EXPECT_EQ(split_json_path("k1.k2"), (Segs{"k1", "k2"}));
  EXPECT_EQ(split_json_path("k1\\.k2"), (Segs{"k1.k2"}));
  EXPECT_EQ(split_json_path(""), (Segs{""}));
  EXPECT_EQ(split_json_path("a."), (Segs{"a", ""}));
  EXPECT_EQ(split_json_path("a\\"), (Segs{"a"}));

  // The flag decides whether a dot inside a pushed segment becomes a separator (byte 1) or stays
  // as it is.
  JsonPathWriter plain(false), expanding(true);
  for (auto* w : {&plain, &expanding}) {
    w->push("a.b");
    w->push("c");
  }
  // The literal is split because "\x01c" would be read as the single hex escape 0x1c.
  EXPECT_EQ(plain.as_str(), "a.b\x01" "c");
  EXPECT_EQ(expanding.as_str(), "a\x01" "b\x01" "c");
  expanding.pop();
  EXPECT_EQ(expanding.as_str(), "a\x01" "b");
  // One pop undoes one push, however many separators it wrote: "a.b" went in as a single segment,
  // so both parts go and "z" starts an empty path.
  expanding.pop();
  expanding.push("z");
  EXPECT_EQ(expanding.as_str(), "z");

  // The s suffix keeps the closing zero byte in the expected string.
  EXPECT_EQ(bytes_str(Term::json_prefix(Field(0), "a\\.b.c", false).serialized_value_bytes()), "a.b\x01" "c\0"s);
  EXPECT_EQ(bytes_str(Term::json_prefix(Field(0), "a\\.b.c", true).serialized_value_bytes()), "a\x01" "b\x01" "c\0"s);

  SchemaBuilder builder;
  ASSERT_TRUE(builder.add_field(FieldEntry::new_json("a", {}).value()).has_value());
  ASSERT_TRUE(builder.add_field(FieldEntry::new_json("a.b", {}).value()).has_value());
  const Schema schema = std::move(builder).build();
  using Found = std::optional<std::pair<Field, std::string>>;
  // A full match leaves an empty rest. The longest matching prefix wins, so "a.b.c" goes to field
  // "a.b" and not to "a". An escaped dot is no place to split, which leaves "a\.x" without a
  // match.
  EXPECT_EQ(schema.find_field("a"), (Found{{Field(0), ""}}));
  EXPECT_EQ(schema.find_field("a.b.c"), (Found{{Field(1), "c"}}));
  EXPECT_EQ(schema.find_field("a.x"), (Found{{Field(0), "x"}}));
  EXPECT_EQ(schema.find_field("a\\.x"), std::nullopt);
  // The prefix is matched with its escape removed, but the rest is returned raw, its backslash
  // still in place.
  EXPECT_EQ(schema.find_field("a\\.b.y\\.z"), (Found{{Field(1), "y\\.z"}}));
  EXPECT_EQ(schema.find_field("zz.y"), std::nullopt);
}

// The resolution as written out: every unescaped dot from the last, the raw prefix, then the prefix
// with its escapes removed, each looked up by name.
std::optional<std::pair<Field, std::string>> find_field_by_every_prefix(const Schema& schema, const std::string& text) {
  // A field named exactly like the whole text wins before any split is tried.
  if (auto f = schema.get_field(text)) return std::pair<Field, std::string>{*f, ""};
  std::vector<std::size_t> dots;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // Steps over the escaped character, so an escaped dot is never recorded as a split point.
      ++i;
    } else if (text[i] == '.') {
      dots.push_back(i);
    }
  }
  // Going from the last dot backwards tries the longest prefix first.
  for (auto it = dots.rbegin(); it != dots.rend(); ++it) {
    const std::string prefix = text.substr(0, *it);
    std::string unescaped;
    // Joins the pieces with dots again, which drops the escapes: prefix "a\.b" is the one piece
    // "a.b". The pop_back below removes the extra final dot and needs at least one piece.
    for (const auto& piece : split_json_path(prefix)) unescaped += piece + ".";
    unescaped.pop_back();
    auto f = schema.get_field(prefix);
    // The raw spelling goes first because field names may themselves contain a backslash, as some
    // in the test below do.
    if (!f) f = schema.get_field(unescaped);
    if (f) return std::pair<Field, std::string>{*f, text.substr(*it + 1)};
  }
  return std::nullopt;
}

TEST(Term, FindFieldAgreesWithEveryPrefixLookedUp) {
  SchemaBuilder builder;
  // Names that are awkward to split: nested prefixes, a final dot, a final backslash, a backslash
  // before a dot, and dots alone.
  for (const char* name : {"a", "a.b", "a.b.", "b\\", "a.\\.b", "..", "b.a.b", "ab.b"}) {
    ASSERT_TRUE(builder.add_field(FieldEntry::new_json(name, {}).value()).has_value()) << name;
  }
  const Schema schema = std::move(builder).build();
  // A fixed seed produces the same texts on each run, so a failing text can be reproduced.
  std::mt19937 rng(11);
  // Half of the alphabet is special characters and texts have 0 to 9 of them, so escapes, empty
  // segments and real field names turn up often.
  const std::string alphabet = "ab.\\";
  for (int round = 0; round < 20'000; ++round) {
    std::string text;
    const std::size_t length = rng() % 10;
    for (std::size_t i = 0; i < length; ++i) text += alphabet[rng() % alphabet.size()];
    EXPECT_EQ(schema.find_field(text), find_field_by_every_prefix(schema, text)) << text;
  }
}

}  // namespace
}  // namespace quarrix
