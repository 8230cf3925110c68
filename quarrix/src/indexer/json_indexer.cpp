/*
 * Walks a JSON value depth first and records its scalar leaves as postings. One term buffer and
 * one path serve the whole recursion: object keys are pushed and popped around their child, and a
 * leaf cuts the buffer back to the field id when it is done. Strings go through the analyzer with
 * the cursor of their path, while numbers, dates and booleans are recorded as one occurrence each.
 */
#include "quarrix/src/indexer/json_indexer.hpp"

#include <cmath>
#include <type_traits>

#include "quarrix/src/indexer/json_term_values.hpp"

namespace quarrix {

namespace {
QuarrixError unsupported(const char* what) {
  return QuarrixError::invalid_argument(std::string("not implemented: ") + what +
                                        " support in dynamic fields is not yet implemented");
}

// Cuts the term back to the field id and appends the path id of the current path.
std::uint32_t start_leaf(std::vector<std::uint8_t>& term, const JsonPathWriter& path, IndexingArenas& arenas) {
  const std::uint32_t id = arenas.json_path_id(path.as_str());
  term.resize(4);
  // The id is written most significant byte first: 258 appends 00 00 01 02, and the type code then
  // starts at byte 8.
  for (int shift = 24; shift >= 0; shift -= 8) term.push_back(static_cast<std::uint8_t>(id >> shift));
  return id;
}
}  // namespace

Status index_json_value(DocId doc, const OwnedValue& value, TextAnalyzer& analyzer, std::vector<std::uint8_t>& term,
                        JsonPathWriter& path, FieldPostingsWriter& postings, IndexingArenas& arenas,
                        JsonPathCursors& cursors) {
  // Shared by the leaves that are not text. The term is cut back before the status is returned, so
  // a failed record leaves the buffer restored too.
  const auto record_leaf = [&](auto&& append) -> Status {
    start_leaf(term, path, arenas);
    append(term);
    auto st = postings.record_occurrence(doc, 0, term, arenas);
    term.resize(4);
    return st;
  };
  return std::visit(
      [&](const auto& v) -> Status {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, NullValue>) {
          return {};
        } else if constexpr (std::is_same_v<T, std::string>) {
          const std::uint32_t id = start_leaf(term, path, arenas);
          term.push_back('s');
          auto stream = analyzer.token_stream(v);
          // The first text under a path creates its cursor and later ones reuse it, so "x y" and
          // "z" in one array continue a single position sequence.
          auto st = postings.index_text(doc, stream, term, arenas, cursors[id]);
          term.resize(4);
          return st;
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          return record_leaf([&](auto& t) { append_json_u64(t, v); });
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return record_leaf([&](auto& t) { append_json_i64(t, v); });
        } else if constexpr (std::is_same_v<T, double>) {
          // Skipping counts as success, so the rest of the value is still indexed.
          if (!std::isfinite(v)) return {};
          return record_leaf([&](auto& t) { append_json_f64(t, v); });
        } else if constexpr (std::is_same_v<T, DateTime>) {
          return record_leaf([&](auto& t) { append_json_date(t, v.timestamp_nanos); });
        } else if constexpr (std::is_same_v<T, bool>) {
          return record_leaf([&](auto& t) { append_json_bool(t, v); });
        } else if constexpr (std::is_same_v<T, OwnedArray>) {
          // Elements add nothing to the path: 1 and 2 in an array under "a" get the same path id,
          // and their place in the array is not kept.
          for (const OwnedValue& element : v) {
            if (auto st = index_json_value(doc, element, analyzer, term, path, postings, arenas, cursors); !st) return st;
          }
          return {};
        } else if constexpr (std::is_same_v<T, OwnedObject>) {
          for (const auto& [key, child] : v) {
            if (key.find('\0') != std::string::npos) continue;
            path.push(key);
            auto st = index_json_value(doc, child, analyzer, term, path, postings, arenas, cursors);
            // Popped before the status is checked, so an error also unwinds the path level by
            // level.
            path.pop();
            if (!st) return st;
          }
          return {};
        } else if constexpr (std::is_same_v<T, Facet>) {
          // An unsupported type ends the whole walk; leaves recorded before it are not taken back
          // here.
          return fail(unsupported("Facet"));
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return fail(unsupported("Bytes"));
        } else if constexpr (std::is_same_v<T, IpAddr>) {
          return fail(unsupported("IP address"));
        } else {
          return fail(unsupported("Pre-tokenized string"));
        }
      },
      value.variant());
}

}  // namespace quarrix
