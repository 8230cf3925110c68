#include "tidewright/src/parser/debug_log_reader.hpp"

#include "platform/text/unicode_space.hpp"
#include "tidewright/src/parser/record_time.hpp"

namespace tw {

namespace {

// The debug-line pattern is
//   ^(\d{4}-\d{2}-\d{2}T[\d:.]+Z)\s+\[(\w+)\]\s+(?:\[([^\]]+)\]\s+)?(.*)$
// with \d, \w and \s in their Unicode meaning. RE2 gives those classes their ASCII meaning, so they
// are spelt out here as the Unicode classes: decimal digits; letters, marks, decimal digits and
// connector punctuation (plus U+200C/U+200D); and the White_Space characters.
#define TW_DIGIT R"(\p{Nd})"
#define TW_WORD R"([\p{L}\p{M}\p{Nd}\p{Nl}\p{Pc}\x{200C}\x{200D}])"
#define TW_SPACE R"([\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])"

constexpr const char* kDebugLinePattern =
    "^(" TW_DIGIT "{4}-" TW_DIGIT "{2}-" TW_DIGIT "{2}T[" R"(\p{Nd})" ":.]+Z)" TW_SPACE "+" R"(\[)" "(" TW_WORD "+)"
    R"(\])" TW_SPACE "+" "(?:" R"(\[([^\]]+)\])" TW_SPACE "+)?" "(.*)$";

#undef TW_DIGIT
#undef TW_WORD
#undef TW_SPACE

}  // namespace

const re2::RE2& debug_line_regex() {
  // A function-local static is built exactly once, even under concurrent first calls.
  static const re2::RE2 pattern(kDebugLinePattern);
  return pattern;
}

std::optional<SessionRecord::DebugLog> parse_debug_log(std::string_view line, std::string_view session_id,
                                                       std::string_view user_id) {
  const std::string_view trimmed = plat::trim_unicode_white_space(line);
  if (trimmed.empty()) return std::nullopt;

  re2::StringPiece time, level, message;
  re2::StringPiece component;
  const re2::RE2& re = debug_line_regex();
  if (!re2::RE2::FullMatch(re2::StringPiece(trimmed.data(), trimmed.size()), re, &time, &level, &component,
                           &message)) {
    return std::nullopt;
  }
  const auto ts = parse_record_time(std::string_view(time.data(), time.size()));
  if (!ts) return std::nullopt;

  SessionRecord::DebugLog d;
  d.session_id = session_id;
  d.ts = *ts;
  d.log_level = std::string(level.data(), level.size());
  d.log_message = std::string(message.data(), message.size());
  // An optional group that did not match leaves its capture without data.
  if (component.data() != nullptr) d.log_component = std::string(component.data(), component.size());
  d.user_id = user_id;
  return d;
}

}  // namespace tw
