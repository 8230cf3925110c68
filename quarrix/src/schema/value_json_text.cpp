/*
 * Walks a value's variant recursively and appends every piece to one output string, so nested
 * arrays and objects need no strings of their own. Floats go through append_json_float, which
 * relies on the walker to keep non-finite values away from it. Any kind without a branch here
 * falls to the last else.
 */
#include "quarrix/src/schema/value_json_text.hpp"

#include "platform/json/json_string.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace quarrix {


// Digits and exponent are split apart, then the point is placed by hand. 1234.5 is first written
// "1.2345e+03", giving digits "12345" and exponent 3, so four digits go before the point:
// "1234.5".
void append_json_float(std::string& out, double value) {
  // Negative zero compares equal to zero, so only signbit can keep its sign.
  if (value == 0.0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits, read off the scientific form "d[.ddd]e±xx".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const std::size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  const int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  if (negative) out += '-';
  const int n = static_cast<int>(digits.size());
  if (exp >= -5 && exp <= 15) {
    if (exp < 0) {
      // For 0.05 the digits are "5" and the exponent -2: one zero after the point, then "5".
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    } else if (exp + 1 >= n) {
      // For 1500 the digits are "15" and the exponent 3, so two zeros are added: "1500.0".
      out += digits;
      out.append(static_cast<std::size_t>(exp + 1 - n), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(exp + 1));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(exp + 1));
    }
    return;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += exp < 0 ? '-' : '+';
  out += std::to_string(exp < 0 ? -exp : exp);
}

void append_owned_value_json(std::string& out, const OwnedValue& value) {
  const auto& v = value.variant();
  if (const auto* s = std::get_if<std::string>(&v)) {
    plat::json::append_quoted(out, *s);
  } else if (const auto* u = std::get_if<std::uint64_t>(&v)) {
    out += std::to_string(*u);
  } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
    out += std::to_string(*i);
  } else if (const auto* f = std::get_if<double>(&v)) {
    // to_chars writes infinity as "inf", with no exponent to split at, and JSON has no such
    // number.
    if (std::isfinite(*f)) {
      append_json_float(out, *f);
    } else {
      out += "null";
    }
  } else if (const auto* b = std::get_if<bool>(&v)) {
    out += *b ? "true" : "false";
  } else if (const auto* a = std::get_if<OwnedArray>(&v)) {
    out += '[';
    for (std::size_t k = 0; k < a->size(); ++k) {
      if (k > 0) out += ',';
      append_owned_value_json(out, (*a)[k]);
    }
    out += ']';
  } else if (const auto* o = std::get_if<OwnedObject>(&v)) {
    // Sorting pointers leaves the const object alone and copies no entries. The sort must be
    // stable: the skip below takes the last of a run of equal keys as the last inserted. Entries
    // a:1, b:2, a:3 become a:1, a:3, b:2 and print as {"a":3,"b":2}.
    std::vector<const std::pair<std::string, OwnedValue>*> entries;
    entries.reserve(o->size());
    for (const auto& e : *o) entries.push_back(&e);
    std::stable_sort(entries.begin(), entries.end(), [](auto* x, auto* y) { return x->first < y->first; });
    out += '{';
    bool first = true;
    for (std::size_t k = 0; k < entries.size(); ++k) {
      // Of a run of equal keys only the last entry counts.
      if (k + 1 < entries.size() && entries[k + 1]->first == entries[k]->first) continue;
      // The comma hangs on a flag and not on k, because the entry at k = 0 may have been skipped.
      if (!first) out += ',';
      first = false;
      plat::json::append_quoted(out, entries[k]->first);
      out += ':';
      append_owned_value_json(out, entries[k]->second);
    }
    out += '}';
  } else {
    out += "null";
  }
}

std::string owned_value_to_json_text(const OwnedValue& value) {
  std::string out;
  append_owned_value_json(out, value);
  return out;
}

}  // namespace quarrix
