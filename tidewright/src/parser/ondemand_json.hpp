#pragma once
// Streaming reads of one JSON line with simdjson's on-demand API, for the readers that see every line
// of a user's history. A line is parsed from a padded copy held by the calling thread, or where it lies
// when the caller's buffer has the padding after it; the caller walks the top-level object once,
// taking what it needs as it passes (a key that occurs twice counts with its last value because later
// values overwrite earlier ones). Texts handed out are views into the thread's parse buffers (or into
// the line itself) and stay valid until the thread parses its next line (and the line's buffer lives).

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <simdjson.h>

namespace tw::ondemand_json {

namespace od = simdjson::ondemand;
using simdjson::error_code;

// Nesting deeper than this is refused, as the strict reader refuses it.
inline constexpr int kMaxDepth = 128;

// The key of an object member, unescaped when it holds escapes.
error_code field_key(od::field& field, std::string_view& key);

// A text only from a JSON string; any other type leaves `out` empty.
error_code read_text(od::value& value, std::optional<std::string_view>& out);
// A flag only from a JSON boolean.
error_code read_flag(od::value& value, std::optional<bool>& out);
// An integer only from a number written without fraction or exponent that fits a signed 64-bit
// integer; any other number, or any other type, leaves `out` empty.
error_code read_integer(od::value& value, std::optional<std::int64_t>& out);

// Appends `value` as compact JSON text: no white space, the members of every object in ascending byte
// order of their keys (a duplicated key keeps its last value), non-ASCII characters as they are and only
// quotes, backslashes and control characters escaped. Numbers are written as the general JSON writer
// writes them, so the text is byte-identical to `plat::json::to_compact_sorted` of the same input. A
// number beyond the range of a double cannot be written back faithfully: it is written as null and
// `faithful` becomes false.
error_code append_compact_sorted(od::value& value, std::string& out, bool& faithful, int depth = 0);
// The same, also handing every member of `value` itself, when it is an object, to
// `member(key, text)` in the order read: `text` is the member's text when it is a string, else empty.
error_code append_compact_sorted(od::value& value, std::string& out, bool& faithful,
                                 const std::function<void(std::string_view key, std::optional<std::string_view> text)>& member);

// Walks the members of `value` when it is an object, calling `member(key, value)` for each until one
// returns an error; does nothing for any other type.
template <typename Member>
error_code for_each_member(od::value& value, Member&& member);
// The same over an object already taken, such as the top-level one of a line.
template <typename Member>
error_code for_each_object_member(od::object& object, Member&& member);

// The text of member `key` of `json_text` parsed as a JSON object, when it is a string. When the object
// has no member `key` at all and `fallback_key` is given, the text of `fallback_key` likewise. Nothing
// when the text is not a JSON object.
std::optional<std::string> object_text_member(std::string_view json_text, std::string_view key,
                                              std::string_view fallback_key = {});

// Calls `walk(od::object&)` on `line` parsed as one JSON object (Unicode white space around it is
// ignored). Returns true when the line is an object, `walk` returned SUCCESS and nothing follows the
// object; false for a blank line, text that is not JSON (or not UTF-8), a value that is not an object,
// or an error.
template <typename Walk>
bool walk_json_object_line(std::string_view line, Walk&& walk);
// The same for a line followed by at least `simdjson::SIMDJSON_PADDING` readable bytes (of any value),
// walked where it lies rather than from a copy.
template <typename Walk>
bool walk_json_object_line(simdjson::padded_string_view line, Walk&& walk);
// `walk_json_object_line` calling `member(key, value)` for each member of the line's object in turn.
template <typename Member>
bool for_each_line_member(std::string_view line, Member&& member);
template <typename Member>
bool for_each_line_member(simdjson::padded_string_view line, Member&& member);

// `part`, a view into `whole`, with the readable bytes that follow it in `whole`'s buffer.
inline simdjson::padded_string_view padded_part(simdjson::padded_string_view whole, std::string_view part) {
  return simdjson::padded_string_view(part.data(), part.size(),
                                      whole.capacity() - static_cast<std::size_t>(part.data() - whole.data()));
}

// Parses `text` (a complete JSON value held elsewhere, such as a string's content) with a second
// parser of the calling thread and calls `walk(od::value&)`; true when it succeeded and nothing follows.
template <typename Walk>
bool walk_json_text(std::string_view text, Walk&& walk);

// ---------------------------------------------------------------------------------------------------

namespace detail {

// A parser with a reusable padded buffer; one per thread and nesting level.
struct PaddedParser {
  od::parser parser;
  std::string buffer;
  bool busy = false;

  // Gives the memory of an unusually long earlier text back before a text of `text_size` bytes.
  void fit(std::size_t text_size);
  // Copies `text` into the buffer with the padding simdjson reads past the end.
  simdjson::padded_string_view load(std::string_view text);
};

PaddedParser& line_parser();
PaddedParser& text_parser();
std::string_view trim_white_space(std::string_view line);

// True when nothing but white space follows what has been read of `doc`.
inline bool at_document_end(od::document& doc) {
  return doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

// Marks a parser busy for a scope; a nested use on the same thread gets a parser of its own.
class Lease {
 public:
  explicit Lease(PaddedParser& shared) : p_(shared.busy ? own_.emplace() : shared) { p_.busy = true; }
  ~Lease() { p_.busy = false; }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  PaddedParser& get() { return p_; }

 private:
  std::optional<PaddedParser> own_;
  PaddedParser& p_;
};

}  // namespace detail

template <typename Member>
error_code for_each_member(od::value& value, Member&& member) {
  od::json_type type;
  if (auto e = value.type().get(type)) return e;
  if (type != od::json_type::object) return simdjson::SUCCESS;
  od::object object;
  if (auto e = value.get_object().get(object)) return e;
  return for_each_object_member(object, member);
}

template <typename Member>
error_code for_each_object_member(od::object& object, Member&& member) {
  for (auto field_result : object) {
    od::field field;
    if (auto e = std::move(field_result).get(field)) return e;
    std::string_view key;
    if (auto e = field_key(field, key)) return e;
    if (auto e = member(key, field.value())) return e;
  }
  return simdjson::SUCCESS;
}

namespace detail {

// Walks a trimmed, padded line with the thread's line parser. `load(parser)` gives the view to iterate.
template <typename Load, typename Walk>
bool walk_trimmed_line(Load&& load, Walk&& walk) {
  // The views the walk hands out outlive it, so the line parser is never leased to a nested walk.
  auto& p = line_parser();
  if (p.busy) throw std::logic_error("nested JSON line walk");
  p.busy = true;
  struct Release {
    bool& busy;
    ~Release() { busy = false; }
  } release{p.busy};
  od::document doc;
  if (p.parser.iterate(load(p)).get(doc) != simdjson::SUCCESS) return false;
  od::json_type type;
  if (doc.type().get(type) != simdjson::SUCCESS || type != od::json_type::object) return false;
  od::object object;
  if (doc.get_object().get(object) != simdjson::SUCCESS) return false;
  if (walk(object) != simdjson::SUCCESS) return false;
  return at_document_end(doc);
}

}  // namespace detail

template <typename Walk>
bool walk_json_object_line(std::string_view line, Walk&& walk) {
  const std::string_view trimmed = detail::trim_white_space(line);
  if (trimmed.empty()) return false;
  return detail::walk_trimmed_line([&](detail::PaddedParser& p) { return p.load(trimmed); }, walk);
}

template <typename Walk>
bool walk_json_object_line(simdjson::padded_string_view line, Walk&& walk) {
  const std::string_view trimmed = detail::trim_white_space(line);
  if (trimmed.empty()) return false;
  return detail::walk_trimmed_line(
      [&](detail::PaddedParser& p) {
        p.fit(trimmed.size());
        return padded_part(line, trimmed);
      },
      walk);
}

template <typename Member>
bool for_each_line_member(std::string_view line, Member&& member) {
  return walk_json_object_line(line, [&](od::object& object) { return for_each_object_member(object, member); });
}

template <typename Member>
bool for_each_line_member(simdjson::padded_string_view line, Member&& member) {
  return walk_json_object_line(line, [&](od::object& object) { return for_each_object_member(object, member); });
}

template <typename Walk>
bool walk_json_text(std::string_view text, Walk&& walk) {
  detail::Lease lease(detail::text_parser());
  auto& p = lease.get();
  od::document doc;
  if (p.parser.iterate(p.load(text)).get(doc) != simdjson::SUCCESS) return false;
  od::json_type type;
  if (doc.type().get(type) != simdjson::SUCCESS) return false;
  if (type != od::json_type::object && type != od::json_type::array) {
    // A scalar document cannot be handed on as a value; the callers only look into containers.
    return false;
  }
  od::value value;
  if (doc.get_value().get(value) != simdjson::SUCCESS) return false;
  if (walk(value) != simdjson::SUCCESS) return false;
  return detail::at_document_end(doc);
}

}  // namespace tw::ondemand_json
