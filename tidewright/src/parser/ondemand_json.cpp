#include "tidewright/src/parser/ondemand_json.hpp"

#include "platform/json/json_string.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/text/unicode_space.hpp"

namespace tw::ondemand_json {

namespace detail {

void PaddedParser::fit(std::size_t text_size) {
  // The buffers grow to the longest line seen; after an unusually long one they are given back, so a
  // single huge line does not pin its memory for the life of the thread.
  constexpr std::size_t kKeepBytes = std::size_t{16} << 20;
  if ((buffer.size() > kKeepBytes || parser.capacity() > kKeepBytes) && text_size < kKeepBytes / 2) {
    std::string().swap(buffer);
    parser = od::parser{};
  }
}

simdjson::padded_string_view PaddedParser::load(std::string_view text) {
  fit(text.size());
  const std::size_t need = text.size() + simdjson::SIMDJSON_PADDING;
  if (buffer.size() < need) buffer.resize(std::max(need, buffer.size() * 2));
  std::memcpy(buffer.data(), text.data(), text.size());
  return simdjson::padded_string_view(buffer.data(), text.size(), buffer.size());
}

PaddedParser& line_parser() {
  thread_local PaddedParser parser;
  return parser;
}

PaddedParser& text_parser() {
  thread_local PaddedParser parser;
  return parser;
}

std::string_view trim_white_space(std::string_view line) {
  // Lines nearly always start with "{" and end with "}" or a line feed; check the ASCII cases first.
  std::size_t b = 0, e = line.size();
  while (b < e && (line[b] == ' ' || line[b] == '\t' || line[b] == '\n' || line[b] == '\r')) ++b;
  while (e > b && (line[e - 1] == ' ' || line[e - 1] == '\t' || line[e - 1] == '\n' || line[e - 1] == '\r')) --e;
  line = line.substr(b, e - b);
  if (line.empty()) return line;
  const auto first = static_cast<unsigned char>(line.front());
  const auto last = static_cast<unsigned char>(line.back());
  const bool maybe_more = first >= 0x80 || last >= 0x80 || (first >= 0x09 && first <= 0x0D) ||
                          (last >= 0x09 && last <= 0x0D) || first == ' ' || last == ' ';
  return maybe_more ? plat::trim_unicode_white_space(line) : line;
}

}  // namespace detail

namespace {

// The number grammar of RFC 8259: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view t, bool& integer) {
  std::size_t i = 0;
  const std::size_t n = t.size();
  auto digit = [&](std::size_t k) { return k < n && t[k] >= '0' && t[k] <= '9'; };
  integer = true;
  if (i < n && t[i] == '-') ++i;
  if (!digit(i)) return false;
  if (t[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && t[i] == '.') {
    integer = false;
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    integer = false;
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

std::string_view trim_token(std::string_view token) {
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' ||
                            token.back() == '\r')) {
    token.remove_suffix(1);
  }
  return token;
}

// A number token as the general JSON reader keeps it (a signed or unsigned 64-bit integer when the
// literal is an integer in range, otherwise a double read as strtod reads it in the C locale) and
// written as its writer writes it.
// A literal too large for a double cannot be written back faithfully: false, and nothing written.
bool append_number(std::string_view token, bool integer, std::string& out) {
  char buf[32];
  if (integer) {
    if (token.front() == '-') {
      std::int64_t v = 0;
      auto r = std::from_chars(token.data(), token.data() + token.size(), v);
      if (r.ec == std::errc() && r.ptr == token.data() + token.size()) {
        auto w = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, w.ptr);
        return true;
      }
    } else {
      std::uint64_t v = 0;
      auto r = std::from_chars(token.data(), token.data() + token.size(), v);
      if (r.ec == std::errc() && r.ptr == token.data() + token.size()) {
        auto w = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, w.ptr);
        return true;
      }
    }
  }
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  const std::string copy(token);
  const double d = strtod_l(copy.c_str(), nullptr, c_locale);
  if (!std::isfinite(d)) return false;
  out += nlohmann::json(d).dump();
  return true;
}

// An object member written while its object is walked: its key and where its compact text lies.
struct MemberText {
  std::string_view key;
  std::size_t begin = 0, end = 0;
};

// What the object writes of every nesting level share on one thread: the members seen so far, a stack
// on which each object keeps its own above those of the objects around it, and a copy of an object's
// member texts while they are put in order. Neither is in use while a nested value is written.
struct CompactScratch {
  std::vector<MemberText> members;
  std::string texts;
};

CompactScratch& compact_scratch() {
  thread_local CompactScratch scratch;
  return scratch;
}

// Stable order of keys; a few members (the usual case) are put in place without an allocation.
void sort_members(std::vector<MemberText>::iterator first, std::vector<MemberText>::iterator last) {
  constexpr std::ptrdiff_t kInsertionLimit = 32;
  const auto by_key = [](const MemberText& a, const MemberText& b) { return a.key < b.key; };
  if (last - first > kInsertionLimit) {
    std::stable_sort(first, last, by_key);
    return;
  }
  for (auto i = first + (first == last ? 0 : 1); i < last; ++i) {
    MemberText m = *i;
    auto j = i;
    for (; j > first && by_key(m, *(j - 1)); --j) *j = *(j - 1);
    *j = m;
  }
}

}  // namespace

error_code field_key(od::field& field, std::string_view& key) {
  const char* raw = field.key().raw();
  // The key ends at its closing quote unless a backslash comes first. Eight bytes are looked at a time:
  // simdjson parses only padded input, so reading up to seven bytes past the quote stays inside it.
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const char* p = raw;
  for (;;) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    const std::uint64_t quote = word ^ (kOnes * '"'), slash = word ^ (kOnes * '\\');
    // A byte of zero in `quote` or `slash` marks a hit; the lowest marked byte is exact.
    const std::uint64_t hits = (((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash)) & kHigh;
    if (hits != 0) {
      p += __builtin_ctzll(hits) / 8;
      break;
    }
    p += sizeof word;
  }
  if (*p == '"') {
    key = std::string_view(raw, static_cast<std::size_t>(p - raw));
    return simdjson::SUCCESS;
  }
  return field.unescaped_key().get(key);
}

error_code read_text(od::value& value, std::optional<std::string_view>& out) {
  // Read as a string first (the usual case); a value that is not one is left where it is, and its
  // type read as for any other value (an unreadable one fails the same way).
  std::string_view text;
  const error_code e = value.get_string().get(text);
  if (e == simdjson::SUCCESS) {
    out = text;
    return simdjson::SUCCESS;
  }
  if (e != simdjson::INCORRECT_TYPE) return e;
  od::json_type type;
  if (auto e2 = value.type().get(type)) return e2;
  out.reset();
  return simdjson::SUCCESS;
}

error_code read_flag(od::value& value, std::optional<bool>& out) {
  od::json_type type;
  if (auto e = value.type().get(type)) return e;
  if (type != od::json_type::boolean) {
    out.reset();
    return simdjson::SUCCESS;
  }
  bool flag = false;
  if (auto e = value.get_bool().get(flag)) return e;
  out = flag;
  return simdjson::SUCCESS;
}

error_code read_integer(od::value& value, std::optional<std::int64_t>& out) {
  out.reset();
  od::json_type type;
  if (auto e = value.type().get(type)) return e;
  if (type != od::json_type::number) return simdjson::SUCCESS;
  const std::string_view token = trim_token(value.raw_json_token());
  bool integer = false;
  if (!is_json_number(token, integer)) return simdjson::NUMBER_ERROR;
  if (!integer) return simdjson::SUCCESS;
  std::int64_t v = 0;
  auto r = std::from_chars(token.data(), token.data() + token.size(), v);
  if (r.ec == std::errc() && r.ptr == token.data() + token.size()) out = v;
  return simdjson::SUCCESS;
}


namespace {

using TopMember = std::function<void(std::string_view, std::optional<std::string_view>)>;

error_code append_compact(od::value& value, std::string& out, bool& faithful, int depth, const TopMember* top);

// One member of an object: a string member of the outermost object is also handed to `top`.
error_code append_member(std::string_view key, od::value& member, std::string& out, bool& faithful, int depth,
                         const TopMember* top) {
  if (top == nullptr) return append_compact(member, out, faithful, depth + 1, nullptr);
  od::json_type type;
  if (auto e = member.type().get(type)) return e;
  if (type != od::json_type::string) {
    (*top)(key, std::nullopt);
    return append_compact(member, out, faithful, depth + 1, nullptr);
  }
  std::string_view text;
  if (auto e = member.get_string().get(text)) return e;
  (*top)(key, text);
  plat::json::append_quoted(out, text);
  return simdjson::SUCCESS;
}

}  // namespace

error_code append_compact_sorted(od::value& value, std::string& out, bool& faithful, int depth) {
  return append_compact(value, out, faithful, depth, nullptr);
}

error_code append_compact_sorted(od::value& value, std::string& out, bool& faithful, const TopMember& member) {
  return append_compact(value, out, faithful, 0, &member);
}

namespace {

error_code append_compact(od::value& value, std::string& out, bool& faithful, int depth, const TopMember* top) {
  od::json_type type;
  if (auto e = value.type().get(type)) return e;
  switch (type) {
    case od::json_type::object: {
      if (depth >= kMaxDepth) return simdjson::DEPTH_ERROR;
      od::object object;
      if (auto e = value.get_object().get(object)) return e;
      // Every member's text is written after what `out` holds, then the members are written again in
      // the order of their keys.
      auto& scratch = compact_scratch();
      const std::size_t base = scratch.members.size();
      struct Pop {
        std::vector<MemberText>& members;
        std::size_t base;
        ~Pop() { members.resize(base); }
      } pop{scratch.members, base};
      const std::size_t start = out.size();
      auto e = for_each_object_member(object, [&](std::string_view key, od::value& member) -> error_code {
        const std::size_t begin = out.size();
        if (auto e = append_member(key, member, out, faithful, depth, top)) return e;
        scratch.members.push_back(MemberText{key, begin - start, out.size() - start});
        return simdjson::SUCCESS;
      });
      if (e) return e;
      const auto first = scratch.members.begin() + static_cast<std::ptrdiff_t>(base);
      sort_members(first, scratch.members.end());
      scratch.texts.assign(out, start, std::string::npos);
      out.resize(start);
      out += '{';
      bool comma = false;
      for (auto m = first; m != scratch.members.end(); ++m) {
        // Of equal keys, the last one read counts.
        if (m + 1 != scratch.members.end() && (m + 1)->key == m->key) continue;
        if (comma) out += ',';
        comma = true;
        plat::json::append_quoted(out, m->key);
        out += ':';
        out.append(scratch.texts, m->begin, m->end - m->begin);
      }
      out += '}';
      // The copy of an unusually large object is not kept for the life of the thread.
      constexpr std::size_t kKeepBytes = std::size_t{1} << 20;
      if (scratch.texts.capacity() > kKeepBytes) std::string().swap(scratch.texts);
      return simdjson::SUCCESS;
    }
    case od::json_type::array: {
      if (depth >= kMaxDepth) return simdjson::DEPTH_ERROR;
      od::array array;
      if (auto e = value.get_array().get(array)) return e;
      out += '[';
      bool first = true;
      for (auto item : array) {
        od::value element;
        if (auto e = std::move(item).get(element)) return e;
        if (!first) out += ',';
        first = false;
        if (auto e = append_compact(element, out, faithful, depth + 1, nullptr)) return e;
      }
      out += ']';
      return simdjson::SUCCESS;
    }
    case od::json_type::string: {
      std::string_view text;
      if (auto e = value.get_string().get(text)) return e;
      plat::json::append_quoted(out, text);
      return simdjson::SUCCESS;
    }
    case od::json_type::number: {
      const std::string_view token = trim_token(value.raw_json_token());
      bool integer = false;
      if (!is_json_number(token, integer)) return simdjson::NUMBER_ERROR;
      if (!append_number(token, integer, out)) {
        faithful = false;
        out += "null";
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::boolean: {
      bool flag = false;
      if (auto e = value.get_bool().get(flag)) return e;
      out += flag ? "true" : "false";
      return simdjson::SUCCESS;
    }
    case od::json_type::null: {
      bool is_null = false;
      if (auto e = value.is_null().get(is_null)) return e;
      if (!is_null) return simdjson::N_ATOM_ERROR;
      out += "null";
      return simdjson::SUCCESS;
    }
  }
  return simdjson::INCORRECT_TYPE;
}

}  // namespace

std::optional<std::string> object_text_member(std::string_view json_text, std::string_view key,
                                              std::string_view fallback_key) {
  bool has_key = false, has_fallback = false;
  std::optional<std::string> primary, fallback;
  const bool ok = walk_json_text(json_text, [&](od::value& value) -> error_code {
    return for_each_member(value, [&](std::string_view name, od::value& member) -> error_code {
      std::optional<std::string_view> text;
      if (name == key) {
        has_key = true;
        if (auto e = read_text(member, text)) return e;
        primary = text ? std::optional<std::string>(*text) : std::nullopt;
      } else if (!fallback_key.empty() && name == fallback_key) {
        has_fallback = true;
        if (auto e = read_text(member, text)) return e;
        fallback = text ? std::optional<std::string>(*text) : std::nullopt;
      }
      return simdjson::SUCCESS;
    });
  });
  if (!ok) return std::nullopt;
  if (has_key) return primary;
  if (has_fallback) return fallback;
  return std::nullopt;
}

}  // namespace tw::ondemand_json
