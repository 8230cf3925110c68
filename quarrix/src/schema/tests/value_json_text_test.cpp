/*
 * Checks the JSON text printed for each kind of value against a fixed table. Kinds with no plain
 * JSON form, such as dates, facets and bytes, are expected as null, as are NaN and the infinities.
 * Nested objects and arrays are printed without spaces.
 */
#include "quarrix/src/schema/value_json_text.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace quarrix {
namespace {

TEST(ValueJsonText, PrintsTheCompactForm) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    OwnedValue value;
    std::string text;
  };
  // Floats switch to an exponent between 1e15 and 1e16 and between 0.00001 and 1e-6, with a plus
  // sign on positive exponents. Objects are printed in key order and keep the last of a repeated
  // key, so b=1, a=2, b=3 gives {"a":2,"b":3}. Control characters below 0x20 are escaped, while
  // 0x7f and multi-byte text pass through unchanged.
  const std::vector<Case> cases = {
      {OwnedValue(std::uint64_t{42}), "42"},
      {OwnedValue(std::int64_t{-7}), "-7"},
      {OwnedValue(true), "true"},
      {OwnedValue(false), "false"},
      {OwnedValue(2.0), "2.0"},
      {OwnedValue(1.0), "1.0"},
      {OwnedValue(100.0), "100.0"},
      {OwnedValue(0.5), "0.5"},
      {OwnedValue(0.00001), "0.00001"},
      {OwnedValue(1e15), "1000000000000000.0"},
      {OwnedValue(1e16), "1e+16"},
      {OwnedValue(1.5e-7), "1.5e-7"},
      {OwnedValue(1e-6), "1e-6"},
      {OwnedValue(1.2345e-5), "0.000012345"},
      {OwnedValue(1e-7), "1e-7"},
      {OwnedValue(-2.5e300), "-2.5e+300"},
      {OwnedValue(0.1 + 0.2), "0.30000000000000004"},
      {OwnedValue(0.0), "0.0"},
      {OwnedValue(-0.0), "-0.0"},
      {OwnedValue(nan), "null"},
      {OwnedValue(-inf), "null"},
      {OwnedValue(), "null"},
      {OwnedValue(DateTime{1}), "null"},
      {OwnedValue(Facet::from_encoded("/a")), "null"},
      {OwnedValue(Bytes{{1}}), "null"},
      {OwnedValue(IpAddr{}), "null"},
      {OwnedValue(PreTokenizedString{"a", {}}), "null"},
      {OwnedValue(OwnedObject{{"b", OwnedValue(std::int64_t{1})},
                              {"a", OwnedValue(std::int64_t{2})},
                              {"b", OwnedValue(std::int64_t{3})}}),
       R"({"a":2,"b":3})"},
      {OwnedValue(OwnedArray{OwnedValue("line\nquote\" back\\ \b\f\r\t\x01\x1f\x7f\xc3\xa9")}),
       "[\"line\\nquote\\\" back\\\\ \\b\\f\\r\\t\\u0001\\u001f\x7f\xc3\xa9\"]"},
      {OwnedValue(OwnedObject{{"o", OwnedValue(OwnedArray{OwnedValue(OwnedObject{{"x", OwnedValue()}}),
                                                           OwnedValue(OwnedArray{})})}}),
       R"({"o":[{"x":null},[]]})"},
      {OwnedValue(OwnedObject{}), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(owned_value_to_json_text(c.value), c.text) << c.text;
}

}  // namespace
}  // namespace quarrix
