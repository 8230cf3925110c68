/*
 * Turns JSON text into a tree of Value nodes by recursive descent and stops at the first error.
 * parse() builds a Parser for one call, document() reads a single value and refuses anything but
 * whitespace after it, and value() picks the reader by the first character; array() and object()
 * call value() again with the nesting depth. The byte offset and the line and column move
 * together, since the position of the last consumed character goes into error messages and into
 * each node's end.
 */
#include <cstring>
#include <set>

#include "platform/json/json_value.hpp"
#include "platform/text/utf8.hpp"

namespace plat::json {

std::string at(Position pos) {
  return " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

bool Value::is_integer_literal() const {
  return type == Type::Number && text.find_first_of(".eE") == std::string::npos;
}

// Walks backwards so that the last of several equal keys wins: for {"a":1,"a":2}, find("a") gives
// the node for 2.
const Value* Value::find(std::string_view key) const {
  for (std::size_t i = keys.size(); i-- > 0;) {
    if (keys[i] == key) return &values[i];
  }
  return nullptr;
}

// Gives the second occurrence, as insert() fails on the first key already seen: for keys a, b, a
// the result points at the third entry. The set holds views of the keys, not copies.
const std::string* Value::repeated_key() const {
  std::set<std::string_view> seen;
  for (const std::string& key : keys) {
    if (!seen.insert(key).second) return &key;
  }
  return nullptr;
}

namespace {

class Parser {
 public:
  Parser(std::string_view text, ParseOptions options) : s_(text), options_(options) {}

  Result<Value> document() {
    skip_ws();
    Value v;
    if (auto st = value(v, 0); !st) return fail(st.error());
    skip_ws();
    if (i_ < s_.size()) {
      // Consuming the stray character first makes the message point at it instead of at the
      // character before.
      advance();
      return error("trailing characters");
    }
    return v;
  }

 private:
  std::string_view s_;
  ParseOptions options_;
  std::size_t i_ = 0;
  Position pos_{1, 0};  // position of the last consumed character

  tl::unexpected<Error> error(std::string_view what) const {
    return fail(Error(std::string(what) + at(pos_), ErrorKind::Parse));
  }

  bool eof() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  // Callers check eof() first, as there is no bounds test here. A newline counts as column 0 of
  // the line it opens, so the first character after it is at column 1.
  char advance() {
    const char c = s_[i_++];
    if (c == '\n') {
      ++pos_.line;
      pos_.column = 0;
    } else {
      ++pos_.column;
    }
    return c;
  }

  void skip_ws() {
    while (!eof()) {
      const char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      advance();
    }
  }

  Status literal(const char* word, Value& v, Value::Type type, bool b) {
    const std::size_t n = std::strlen(word);
    for (std::size_t k = 0; k < n; ++k) {
      if (eof()) return error("EOF while parsing a value");
      if (advance() != word[k]) return error("expected ident");
    }
    v.type = type;
    v.boolean = b;
    v.end = pos_;
    return {};
  }

  // Expects leading whitespace to be skipped already and `v` to be fresh, because arrays and
  // objects append to it. `depth` is the number of containers around this value.
  Status value(Value& v, int depth) {
    if (eof()) return error("EOF while parsing a value");
    const char c = peek();
    switch (c) {
      case 'n': return literal("null", v, Value::Type::Null, false);
      case 't': return literal("true", v, Value::Type::Bool, true);
      case 'f': return literal("false", v, Value::Type::Bool, false);
      case '"':
        v.type = Value::Type::String;
        if (auto st = string(v.text); !st) return st;
        v.end = pos_;
        return {};
      case '[': return array(v, depth + 1);
      case '{': return object(v, depth + 1);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(v);
        advance();
        return error("expected value");
    }
  }

  Status number(Value& v) {
    const std::size_t start = i_;
    auto digit = [&] { return !eof() && peek() >= '0' && peek() <= '9'; };
    if (peek() == '-') advance();
    if (!digit()) {
      if (!eof()) advance();
      return error("invalid number");
    }
    // A leading zero must stand alone: `0`, `-0` and `0.5` pass, `01` is refused at the 1.
    if (peek() == '0') {
      advance();
      if (digit()) {
        advance();
        return error("invalid number");
      }
    } else {
      while (digit()) advance();
    }
    if (!eof() && peek() == '.') {
      advance();
      if (!digit()) {
        if (!eof()) advance();
        return error("invalid number");
      }
      while (digit()) advance();
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      advance();
      if (!eof() && (peek() == '+' || peek() == '-')) advance();
      if (!digit()) {
        if (!eof()) advance();
        return error("invalid number");
      }
      while (digit()) advance();
    }
    v.type = Value::Type::Number;
    // The literal is kept as written and no range is checked here; conversion to a numeric type
    // works from this text.
    v.text.assign(s_.substr(start, i_ - start));
    v.end = pos_;
    return {};
  }

  Status hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) return error("EOF while parsing a string");
      const char c = advance();
      std::uint32_t d;
      if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
      else return error("invalid escape");
      out = out * 16 + d;
    }
    return {};
  }

  Status string(std::string& out) {
    advance();  // opening quote
    out.clear();
    for (;;) {
      // Copy a run of plain characters at once.
      std::size_t run = i_;
      while (run < s_.size()) {
        const auto ch = static_cast<unsigned char>(s_[run]);
        if (ch == '"' || ch == '\\' || ch < 0x20 || ch >= 0x80) break;
        ++run;
      }
      if (run > i_) {
        out.append(s_.substr(i_, run - i_));
        // A run holds no newline and no multi-byte character, so one column per byte is right and
        // the line cannot change.
        pos_.column += static_cast<std::uint32_t>(run - i_);
        i_ = run;
      }
      if (eof()) return error("EOF while parsing a string");
      const auto ch = static_cast<unsigned char>(peek());
      if (ch == '"') {
        advance();
        return {};
      }
      if (ch < 0x20) {
        advance();
        return error("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (ch >= 0x80) {
        // The lead byte gives the sequence length. A stray continuation byte (0x80 to 0xBF) also
        // lands on 2 and is left for is_valid_utf8 to refuse. The length test comes first, because
        // substr would quietly shorten a cut-off sequence.
        const std::size_t need = ch >= 0xF0 ? 4 : ch >= 0xE0 ? 3 : 2;
        if (i_ + need > s_.size() || !is_valid_utf8(s_.substr(i_, need))) {
          advance();
          return error("invalid unicode code point");
        }
        out.append(s_.substr(i_, need));
        // i_ is moved directly so that the whole character counts as one column; advance() would
        // count each byte.
        i_ += need;
        ++pos_.column;
        continue;
      }
      // Escape.
      advance();
      if (eof()) return error("EOF while parsing a string");
      const char e = advance();
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp;
          if (auto st = hex4(cp); !st) return st;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
              return error("lone leading surrogate in hex escape");
            }
            advance();
            advance();
            std::uint32_t lo;
            if (auto st = hex4(lo); !st) return st;
            if (lo < 0xDC00 || lo > 0xDFFF) return error("lone leading surrogate in hex escape");
            // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600. The range checks above keep both subtractions from wrapping.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          plat::append_utf8(out, cp);
          break;
        }
        default: return error("invalid escape");
      }
    }
  }

  Status array(Value& v, int depth) {
    advance();  // [
    // Testing the depth before reading elements bounds the recursion. The outermost container has
    // depth 1, so a max_depth of 3 allows two nested levels and refuses the third.
    if (depth >= options_.max_depth) return error("recursion limit exceeded");
    v.type = Value::Type::Array;
    skip_ws();
    if (eof()) return error("EOF while parsing a list");
    if (peek() == ']') {
      advance();
      v.end = pos_;
      return {};
    }
    for (;;) {
      // The element is parsed in place; the reference stays valid because nested calls grow only
      // the child's own vectors.
      v.items.emplace_back();
      if (auto st = value(v.items.back(), depth); !st) return st;
      skip_ws();
      if (eof()) return error("EOF while parsing a list");
      const char c = advance();
      if (c == ']') break;
      if (c != ',') return error("expected `,` or `]`");
      skip_ws();
      if (!eof() && peek() == ']') {
        advance();
        return error("trailing comma");
      }
    }
    v.end = pos_;
    return {};
  }

  Status object(Value& v, int depth) {
    advance();  // {
    if (depth >= options_.max_depth) return error("recursion limit exceeded");
    v.type = Value::Type::Object;
    skip_ws();
    if (eof()) return error("EOF while parsing an object");
    if (peek() == '}') {
      advance();
      v.end = pos_;
      return {};
    }
    for (;;) {
      if (eof()) return error("EOF while parsing an object");
      if (peek() != '"') {
        advance();
        return error("key must be a string");
      }
      v.keys.emplace_back();
      if (auto st = string(v.keys.back()); !st) return st;
      // Position of the key's closing quote, kept so that record errors can point at the key.
      // keys, key_ends and values share one index, and repeated keys stay as separate entries.
      v.key_ends.push_back(pos_);
      skip_ws();
      if (eof()) return error("EOF while parsing an object");
      if (advance() != ':') return error("expected `:`");
      skip_ws();
      v.values.emplace_back();
      if (auto st = value(v.values.back(), depth); !st) return st;
      skip_ws();
      if (eof()) return error("EOF while parsing an object");
      const char c = advance();
      if (c == '}') break;
      if (c != ',') return error("expected `,` or `}`");
      skip_ws();
      if (!eof() && peek() == '}') {
        advance();
        return error("trailing comma");
      }
    }
    v.end = pos_;
    return {};
  }
};

}  // namespace

Result<Value> parse(std::string_view text, ParseOptions options) { return Parser(text, options).document(); }

}  // namespace plat::json
