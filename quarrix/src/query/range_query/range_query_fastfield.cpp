/*
 * Answers a range over a fast field in one segment by reducing both bounds to an inclusive low and
 * high in the column's own value space, then scanning the column with RangeDocSet.
 * FastFieldRangeWeight::scorer checks the bound term against the schema and picks a path by field
 * kind: numbers and dates as order-preserving u64 values, text and bytes as dictionary ordinals,
 * IP addresses as 128-bit integers, JSON by the type of its inner values. A missing column or
 * crossed limits give an empty scorer, while a failed read gives an error. The explanation runs
 * the same scorer for a single document.
 */
#include "quarrix/src/query/range_query/range_query_fastfield.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "quarrix/src/index/segment_reader.hpp"
#include "quarrix/src/query/all_query.hpp"
#include "quarrix/src/query/constant_scorer.hpp"
#include "quarrix/src/query/field_tests.hpp"

namespace quarrix {

using columnar::Column;
using columnar::ColumnType;

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
using U64Bound = Bound<std::uint64_t>;
// A lower bound no value passes, and an upper bound no value passes.
U64Bound lower_matching_nothing() { return U64Bound::excluded(kU64Max); }
// Both of these work because u64_range_scorer tests for exactly these two values before it steps
// past an excluded bound.
U64Bound upper_matching_nothing() { return U64Bound::excluded(0); }

std::unique_ptr<Scorer> empty_scorer() { return std::make_unique<EmptyScorer>(); }

// A boost of exactly 1 needs no wrapper; another boost is carried by a ConstantScorer around the
// same doc set.
std::unique_ptr<Scorer> all_docs_scorer(std::uint32_t num_docs, Score boost) {
  if (boost == 1.0F) return std::make_unique<AllDocSet>(num_docs);
  return std::make_unique<ConstantScorer<AllDocSet>>(AllDocSet(num_docs), boost);
}

// Reads the most significant byte first: 00 00 00 00 00 00 01 02 gives 258. Callers check for 8
// bytes beforehand, since with more the leading ones would be shifted out.
std::uint64_t be_u64(std::span<const std::uint8_t> bytes) {
  std::uint64_t v = 0;
  for (std::uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

// The column's stored u64 form: numbers, booleans and dates by their order-preserving mapping, text
// and bytes columns by their term ordinals. `allowed` empty: the first column of the name.
Result<std::optional<Column<std::uint64_t>>> u64_column_opt(const FastFieldReaders& readers, std::string_view path,
                                                            std::initializer_list<ColumnType> allowed) {
  auto name = readers.resolve_column_name(path);
  if (!name) return fail(std::move(name.error()));
  // An unresolved name is not an error: the caller gets none and answers with an empty scorer.
  if (!*name) return std::optional<Column<std::uint64_t>>();
  auto handles = readers.columnar().read_columns(**name);
  if (!handles) return fail(QuarrixError(std::move(handles.error())));
  const columnar::ColumnHandle* chosen = nullptr;
  // The order of the stored columns decides which one is taken, not the order of `allowed`.
  for (const auto& h : *handles) {
    if (allowed.size() == 0 || std::find(allowed.begin(), allowed.end(), h.column_type()) != allowed.end()) {
      chosen = &h;
      break;
    }
  }
  if (chosen == nullptr) return std::optional<Column<std::uint64_t>>();
  auto column = columnar::TypedColumn::open(*chosen);
  if (!column) return fail(QuarrixError(std::move(column.error())));
  return std::visit(
      [](const auto& c) -> std::optional<Column<std::uint64_t>> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, columnar::DictionaryColumn>) {
          return c.ordinal_column();
        } else if constexpr (std::is_same_v<C, Column<std::uint64_t>>) {
          return c;
        } else if constexpr (std::is_same_v<C, Column<columnar::Ipv6Addr>>) {
          // A 128-bit address has no u64 form; ip_range_scorer reads those columns instead.
          return std::nullopt;
        } else {
          using T = std::decay_t<decltype(c.values->get_val(0))>;
          // Only the values are wrapped. The index is kept, so each row still belongs to the same
          // document.
          return Column<std::uint64_t>{c.index, std::make_shared<columnar::U64View<T>>(c.values)};
        }
      },
      column->variant());
}

// Keeps three outcomes apart: an error when the lookup or the opening fails, none when the path
// has no column of this type, and otherwise the opened column.
Result<std::optional<columnar::TypedColumn>> typed_column_of(const FastFieldReaders& readers, std::string_view path,
                                                             ColumnType type) {
  auto handle = readers.column_handles(path, type);
  if (!handle) return fail(std::move(handle.error()));
  if (!*handle) return std::optional<columnar::TypedColumn>();
  auto column = columnar::TypedColumn::open(**handle);
  if (!column) return fail(QuarrixError(std::move(column.error())));
  return std::optional<columnar::TypedColumn>(std::move(*column));
}

// The numeric type of the first number column stored for the path, if any.
Result<std::optional<ColumnType>> stored_numeric_type(const FastFieldReaders& readers, std::string_view path) {
  auto name = readers.resolve_column_name(path);
  if (!name) return fail(std::move(name.error()));
  if (!*name) return std::optional<ColumnType>();
  auto listed = readers.columnar().read_columns(**name);
  if (!listed) return fail(QuarrixError(std::move(listed.error())));
  // DateTime counts as a number here, and the four types are the ones FastFieldRangeWeight::scorer
  // passes to u64_column_opt. Both take the first match from the same listing, so the type found
  // here describes the column opened there. Changing one list alone would break that.
  for (const auto& h : *listed) {
    const auto t = h.column_type();
    if (t == ColumnType::F64 || t == ColumnType::I64 || t == ColumnType::U64 || t == ColumnType::DateTime) {
      return std::optional<ColumnType>(t);
    }
  }
  return std::optional<ColumnType>();
}

// Both limits are inclusive and already of the column's value type. The minimum and maximum are
// read before the column is moved into the doc set.
template <typename V>
std::unique_ptr<Scorer> range_scorer(Column<V> column, V low, V high, Score boost, bool all_docs_shortcut) {
  const V min_value = column.values->min_value();
  const V max_value = column.values->max_value();
  // The range covers every stored value when low <= min and max <= high, but this means every
  // document only if each one has a value, hence the test for a Full index. With values 10 to 50
  // and a range of 10 to 60, a Full column matches all its documents, while an optional one must
  // still be scanned to leave out those without a value.
  if (all_docs_shortcut && !(min_value < low) && !(high < max_value)) {
    if (std::holds_alternative<columnar::ColumnIndex::Full>(column.index.variant())) {
      // A Full index has one row per document, so the row count is the document count.
      return all_docs_scorer(column.values->num_rows(), boost);
    }
    if (const auto* e = std::get_if<columnar::ColumnIndex::Empty>(&column.index.variant()); e && e->num_docs == 0) {
      return all_docs_scorer(0, boost);
    }
  }
  // Set when the stored values lie wholly outside the range, such as values 10 to 50 against a
  // range of 61 to 100.
  const bool exhausted = max_value < low || high < min_value;
  return std::make_unique<RangeDocSet<V>>(std::move(column), low, high, boost, exhausted);
}

// Turns each kind of bound into an inclusive limit. The low limit is raised to the column's
// minimum, and an open upper bound takes the column's maximum. For values 10 to 50, Included(5)
// and Excluded(20) become 10 and 19.
std::unique_ptr<Scorer> u64_range_scorer(Column<std::uint64_t> column, const U64Bound& lower, const U64Bound& upper,
                                         Score boost) {
  const std::uint64_t min_value = column.values->min_value();
  const std::uint64_t max_value = column.values->max_value();
  std::uint64_t low = min_value;
  if (lower.kind() == U64Bound::Kind::Included) {
    low = std::max(*lower.value(), min_value);
  } else if (lower.kind() == U64Bound::Kind::Excluded) {
    // No u64 is greater than the largest one, and adding 1 would wrap to 0 and let every value
    // through.
    if (*lower.value() == kU64Max) return empty_scorer();
    low = std::max(*lower.value() + 1, min_value);
  }
  std::uint64_t high = max_value;
  if (upper.kind() == U64Bound::Kind::Included) {
    high = *upper.value();
  } else if (upper.kind() == U64Bound::Kind::Excluded) {
    // Likewise nothing is below 0, and subtracting 1 would wrap to the largest value.
    if (*upper.value() == 0) return empty_scorer();
    high = *upper.value() - 1;
  }
  // The limits cross when the bounds are reversed, or when a range open above starts past the
  // maximum: values 10 to 50 with a lower Excluded(60) give 61 and 50.
  if (low > high) return empty_scorer();
  return range_scorer<std::uint64_t>(std::move(column), low, high, boost, true);
}

// Takes the value bytes as they stand, without decoding them by type, so the result compares only
// with a column mapped from the term's own type. Another type code, or a value that is not 8 bytes
// long, is an invalid argument.
Result<std::uint64_t> bound_u64_repr(const Term& term) {
  const auto code = term.serialized_term().front();
  const auto value = term.serialized_value_bytes();
  if ((code == 'u' || code == 'i' || code == 'd' || code == 'f') && value.size() == 8) return be_u64(value);
  return fail(QuarrixError::invalid_argument("Expected term with u64, i64, f64 or date, but got " + term.to_string()));
}

Result<U64Bound> u64_bound(const TermBound& bound) {
  if (bound.is_unbounded()) return U64Bound::unbounded();
  auto v = bound_u64_repr(*bound.value());
  if (!v) return fail(std::move(v.error()));
  return bound.kind() == TermBound::Kind::Included ? U64Bound::included(*v) : U64Bound::excluded(*v);
}

// Bounds of text or bytes keys become bounds of term ordinals in the column's dictionary.
Result<std::pair<U64Bound, U64Bound>> ordinal_bounds(const sstable::SSTableDictionary& dictionary,
                                                     const KeyBytesBound& lower, const KeyBytesBound& upper) {
  // A key missing from the dictionary still gets a position, and the conversion relies on it being
  // the ordinal of the next greater key. With keys b, d, f at 0, 1, 2, the key "c" is not found
  // and stands at 1.
  auto convert = [&](const KeyBytesBound& b, bool is_lower) -> Result<U64Bound> {
    if (b.is_unbounded()) return U64Bound::unbounded();
    auto ord = dictionary.term_ord(*b.value());
    if (!ord) return fail(QuarrixError(std::move(ord.error())));
    const bool included = b.kind() == KeyBytesBound::Kind::Included;
    // A missing lower key starts at the next greater one, whether it was included or not: above
    // "c" becomes Included(1), which is d. Only an excluded key that exists has to be skipped.
    if (is_lower) {
      return included || !ord->found ? U64Bound::included(ord->ordinal) : U64Bound::excluded(ord->ordinal);
    }
    // A missing upper key stops before the next greater one: up to "c" becomes Excluded(1), which
    // leaves only b. A key below the whole dictionary gives Excluded(0), which u64_range_scorer
    // treats as matching nothing.
    return included && ord->found ? U64Bound::included(ord->ordinal) : U64Bound::excluded(ord->ordinal);
  };
  auto lo = convert(lower, true);
  if (!lo) return fail(std::move(lo.error()));
  auto hi = convert(upper, false);
  if (!hi) return fail(std::move(hi.error()));
  return std::pair<U64Bound, U64Bound>(std::move(*lo), std::move(*hi));
}

// Ranges over a text or bytes column: bounds of raw value bytes, then term ordinals.
Result<std::unique_ptr<Scorer>> ordinal_range_scorer(const FastFieldReaders& readers, std::string_view path,
                                                     ColumnType type, const KeyBytesBound& lower,
                                                     const KeyBytesBound& upper, Score boost) {
  auto typed = typed_column_of(readers, path, type);
  if (!typed) return fail(std::move(typed.error()));
  const columnar::DictionaryColumn* dict = *typed ? (*typed)->get_if<columnar::DictionaryColumn>() : nullptr;
  // Without a column of this type no document in the segment can match, so the result is empty and
  // not an error.
  if (dict == nullptr) return empty_scorer();
  auto bounds = ordinal_bounds(*dict->dictionary(), lower, upper);
  if (!bounds) return fail(std::move(bounds.error()));
  return u64_range_scorer(dict->ordinal_column(), bounds->first, bounds->second, boost);
}

// Both bounds are checked before the column is looked up, so a term of the wrong type is an error
// even in a segment that lacks the column.
Result<std::unique_ptr<Scorer>> ip_range_scorer(const FastFieldReaders& readers, std::string_view path,
                                                const BoundsRange<Term>& bounds, Score boost) {
  using columnar::Ipv6Addr;
  auto addr_of = [](const TermBound& b) -> Result<std::optional<columnar::u128>> {
    if (b.is_unbounded()) return std::optional<columnar::u128>();
    const Term& t = *b.value();
    const auto value = t.serialized_value_bytes();
    if (t.serialized_term().front() != 'p' || value.size() != 16) {
      return fail(QuarrixError::invalid_argument("Expected ip address"));
    }
    Ipv6Addr a{};
    std::copy(value.begin(), value.end(), a.begin());
    return std::optional<columnar::u128>(columnar::ipv6_to_u128(a));
  };
  auto lo = addr_of(bounds.lower_bound);
  if (!lo) return fail(std::move(lo.error()));
  auto hi = addr_of(bounds.upper_bound);
  if (!hi) return fail(std::move(hi.error()));
  auto typed = typed_column_of(readers, path, ColumnType::IpAddr);
  if (!typed) return fail(std::move(typed.error()));
  const auto* column = *typed ? (*typed)->get_if<Column<Ipv6Addr>>() : nullptr;
  if (column == nullptr) return empty_scorer();
  const columnar::u128 max128 = ~columnar::u128{0};
  // The column's own extremes stand in for an open bound and are replaced below by the bounds that
  // are set.
  columnar::u128 low = columnar::ipv6_to_u128(column->values->min_value());
  columnar::u128 high = columnar::ipv6_to_u128(column->values->max_value());
  if (*lo) {
    if (bounds.lower_bound.kind() == TermBound::Kind::Excluded) {
      // The same guard as for u64: one past the largest address would wrap to zero, and one below
      // zero to the largest.
      if (**lo == max128) return empty_scorer();
      low = **lo + 1;
    } else {
      low = **lo;
    }
  }
  if (*hi) {
    if (bounds.upper_bound.kind() == TermBound::Kind::Excluded) {
      if (**hi == 0) return empty_scorer();
      high = **hi - 1;
    } else {
      high = **hi;
    }
  }
  if (low > high) return empty_scorer();
  // The all-documents shortcut is off here, so even a range that covers every stored address goes
  // through the doc set.
  return range_scorer<Ipv6Addr>(*column, columnar::u128_to_ipv6(low), columnar::u128_to_ipv6(high), boost, false);
}

// --- JSON numbers: each bound converted into the column's domain ---

enum class Numerical { I64, U64, F64 };

U64Bound with_kind(TermBound::Kind kind, std::uint64_t v) {
  return kind == TermBound::Kind::Included ? U64Bound::included(v) : U64Bound::excluded(v);
}

// The integer bound of a double for a column of the integers [dmin, dmax]; the result is in the
// column's own integer type before mapping.
template <typename I>
std::optional<std::optional<I>> integer_bound(double x, bool lower, TermBound::Kind kind) {
  // Outer none: matches nothing. Inner none: unbounded.
  if (std::isnan(x)) return std::nullopt;
  const double dmin = static_cast<double>(std::numeric_limits<I>::min());
  const double dmax_excl = std::is_signed_v<I> ? 9223372036854775808.0 : 18446744073709551616.0;
  double n;
  if (lower) {
    // Rounds to the first whole number inside the range: from 2.5 up gives 3 for either kind,
    // while from 2.0 up gives 2 when included and 3 when excluded.
    n = kind == TermBound::Kind::Included ? std::ceil(x) : std::floor(x) + 1.0;
    if (n <= dmin) return std::optional<I>();
    if (n >= dmax_excl) return std::nullopt;
  } else {
    // The last whole number inside the range: up to 2.5 gives 2 for either kind, and up to but
    // excluding 2.0 gives 1.
    n = kind == TermBound::Kind::Included ? std::floor(x) : std::ceil(x) - 1.0;
    if (n >= dmax_excl) return std::optional<I>();
    if (n < dmin) return std::nullopt;
  }
  return std::optional<I>(static_cast<I>(n));
}

// `inner`: the bound's typed value (the term's own, or the part of a JSON term after its path).
U64Bound numeric_bound(const TermBound& bound, const std::optional<ValueBytes>& inner_value, bool lower,
                       Numerical column) {
  // An open bound has no inner value, so it must return before `inner_value` is read, which
  // happens without a test.
  if (bound.is_unbounded()) return U64Bound::unbounded();
  const auto kind = bound.kind();
  const ValueBytes inner = *inner_value;
  const ValueType typ = inner.typ();
  const auto nothing = [&] { return lower ? lower_matching_nothing() : upper_matching_nothing(); };
  const auto from_double = [&](double x) -> U64Bound {
    if (column == Numerical::F64) return with_kind(kind, f64_to_u64(x));
    if (column == Numerical::I64) {
      auto b = integer_bound<std::int64_t>(x, lower, kind);
      if (!b) return nothing();
      if (!*b) return U64Bound::unbounded();
      // Included whatever the original kind was, because integer_bound has already stepped past an
      // excluded value. Keeping Excluded here would drop one value too many.
      return U64Bound::included(i64_to_u64(**b));
    }
    auto b = integer_bound<std::uint64_t>(x, lower, kind);
    if (!b) return nothing();
    if (!*b) return U64Bound::unbounded();
    return U64Bound::included(**b);
  };
  if (typ == ValueType::I64) {
    const std::int64_t v = *inner.as_i64();
    if (column == Numerical::I64) return with_kind(kind, i64_to_u64(v));
    if (column == Numerical::F64) return with_kind(kind, f64_to_u64(static_cast<double>(v)));
    if (v >= 0) return with_kind(kind, static_cast<std::uint64_t>(v));
    // Each value of an unsigned column is above a negative bound, so -5 as a lower bound restricts
    // nothing and as an upper bound leaves nothing.
    return lower ? U64Bound::unbounded() : upper_matching_nothing();
  }
  if (typ == ValueType::U64) {
    const std::uint64_t v = *inner.as_u64();
    if (column == Numerical::U64) return with_kind(kind, v);
    if (column == Numerical::F64) return with_kind(kind, f64_to_u64(static_cast<double>(v)));
    // A value that fits is mapped as a signed one, since the column is compared in the signed
    // mapping and not in plain u64.
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return with_kind(kind, i64_to_u64(static_cast<std::int64_t>(v)));
    }
    // The mirror case: the bound is above each value an I64 column can hold, so nothing lies over
    // it and everything lies under it.
    return lower ? lower_matching_nothing() : U64Bound::unbounded();
  }
  return from_double(*inner.as_f64());
}

// The inner value of a JSON bound term (after the end-of-path byte); a programming error otherwise.
std::optional<ValueBytes> json_inner(const TermBound& bound) {
  if (bound.is_unbounded()) return std::nullopt;
  const Term& t = *bound.value();
  // Throws instead of returning an error, because a term of another type on a JSON field means the
  // query was built wrongly.
  if (t.serialized_term().front() != 'j') throw std::logic_error("expected json type in term");
  const auto json = t.value().as_json();
  if (!json || json->second.empty()) throw std::logic_error("expected json type in term");
  return json->second;
}

Result<std::unique_ptr<Scorer>> json_range_scorer(const FastFieldReaders& readers, std::string_view path,
                                                  const BoundsRange<Term>& bounds, Score boost) {
  const auto lower_inner = json_inner(bounds.lower_bound);
  const auto upper_inner = json_inner(bounds.upper_bound);
  // At least one bound must be set, or the empty upper value would be read. The caller ensures
  // this by returning early when neither bound has a term.
  const ValueBytes first = lower_inner ? *lower_inner : *upper_inner;
  const std::uint8_t code = static_cast<std::uint8_t>(first.typ());
  // Bounds of another inner type than the first are read by their own type, or refused.
  for (const auto& inner : {lower_inner, upper_inner}) {
    if (!inner) continue;
    const auto c = static_cast<std::uint8_t>(inner->typ());
    // The three number types may be mixed, as numeric_bound converts each bound by its own type:
    // an i64 lower bound of 3 and an f64 upper bound of 7.5 select 3 to 7 in an integer column.
    // Other types must match exactly.
    const bool numeric = c == 'f' || c == 'i' || c == 'u';
    if ((numeric != (code == 'f' || code == 'i' || code == 'u')) || (!numeric && c != code)) {
      return fail(QuarrixError::invalid_argument("the bounds of a JSON range hold values of different types"));
    }
  }
  switch (code) {
    case 'f':
    case 'i':
    case 'u': {
      auto handles = readers.resolve_column_name(path);
      if (!handles) return fail(std::move(handles.error()));
      if (!*handles) return empty_scorer();
      auto listed = readers.columnar().read_columns(**handles);
      if (!listed) return fail(QuarrixError(std::move(listed.error())));
      std::optional<ColumnType> type;
      // The bounds' own type does not choose the column. The first number column stored for the
      // path does, and the bounds are then converted to its type. Dates are left out, so a number
      // never matches one.
      for (const auto& h : *listed) {
        const auto t = h.column_type();
        if (t == ColumnType::F64 || t == ColumnType::I64 || t == ColumnType::U64) {
          type = t;
          break;
        }
      }
      if (!type) return empty_scorer();
      // Restricted to the type just found, so the column that is opened agrees with the conversion
      // chosen from it below.
      auto column = u64_column_opt(readers, path, {*type});
      if (!column) return fail(std::move(column.error()));
      if (!*column) return empty_scorer();
      const Numerical numerical = *type == ColumnType::I64   ? Numerical::I64
                                  : *type == ColumnType::U64 ? Numerical::U64
                                                             : Numerical::F64;
      return u64_range_scorer(std::move(**column), numeric_bound(bounds.lower_bound, lower_inner, true, numerical),
                              numeric_bound(bounds.upper_bound, upper_inner, false, numerical), boost);
    }
    case 'd': {
      auto column = u64_column_opt(readers, path, {ColumnType::DateTime});
      if (!column) return fail(std::move(column.error()));
      if (!*column) return empty_scorer();
      auto date_bound = [](const TermBound& b, const std::optional<ValueBytes>& inner) -> Result<U64Bound> {
        if (!inner) return U64Bound::unbounded();
        const auto v = inner->value_bytes();
        // Checked before the bytes are read as a number, because be_u64 accepts any length.
        if (v.size() != 8) return fail(QuarrixError::invalid_argument("Expected a date in the JSON range bound"));
        return with_kind(b.kind(), be_u64(v));
      };
      auto lo = date_bound(bounds.lower_bound, lower_inner);
      if (!lo) return fail(std::move(lo.error()));
      auto hi = date_bound(bounds.upper_bound, upper_inner);
      if (!hi) return fail(std::move(hi.error()));
      return u64_range_scorer(std::move(**column), *lo, *hi, boost);
    }
    case 's': {
      auto raw = [](const TermBound& b, const std::optional<ValueBytes>& inner) {
        // The mapping runs only for a bound that has a term, and json_inner gives each of those an
        // inner value, so `inner` is set whenever it is read. The kind of the bound is kept.
        return b.map([&](const Term&) {
          const auto v = inner->value_bytes();
          return std::vector<std::uint8_t>(v.begin(), v.end());
        });
      };
      return ordinal_range_scorer(readers, path, ColumnType::Str, raw(bounds.lower_bound, lower_inner),
                                  raw(bounds.upper_bound, upper_inner), boost);
    }
    case 'b':
    case 'h':
    case 'j':
    case 'o':
    case 'p':
      // These type codes are known but cannot be ranged over inside JSON, so the caller gets an
      // error; an unknown code below throws.
      return fail(QuarrixError::invalid_argument("unsupported value bytes type in json term value_bytes " +
                                                 std::string(value_type_name(first.typ()))));
    default:
      throw std::logic_error("The term has an invalid type code");
  }
}

}  // namespace

// Each index form knows its document count differently: an Empty one stores it, a Full one has as
// many documents as rows, and an optional one keeps its own count.
std::uint32_t column_doc_count(const columnar::ColumnIndex& index, std::uint32_t num_rows) {
  return std::visit(
      [&](const auto& i) -> std::uint32_t {
        using I = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<I, columnar::ColumnIndex::Empty>) {
          return i.num_docs;
        } else if constexpr (std::is_same_v<I, columnar::ColumnIndex::Full>) {
          return num_rows;
        } else if constexpr (std::is_same_v<I, columnar::OptionalIndex>) {
          return i.num_docs();
        } else {
          // When an optional index is present it holds the document count, so the start rows are
          // used only without one.
          if (i.optional_index()) return i.optional_index()->num_docs();
          const std::uint32_t n = i.start_rows()->num_rows();
          // The start rows hold one entry more than there are documents, so 4 entries mean 3
          // documents. The test for 0 keeps the unsigned subtraction from wrapping.
          return n == 0 ? 0 : n - 1;
        }
      },
      index.variant());
}

Result<std::unique_ptr<Scorer>> FastFieldRangeWeight::scorer(const SegmentReader& reader, Score boost) const {
  const Term* term = bounds_.lower_bound.value() ? bounds_.lower_bound.value() : bounds_.upper_bound.value();
  // Without a term there is no field to look up, so all documents match. RangeQuery::weight
  // refuses such a range before it gets here.
  if (term == nullptr) return std::unique_ptr<Scorer>(std::make_unique<AllDocSet>(reader.max_doc()));
  const Schema& schema = reader.schema();
  if (term->field().field_id() >= schema.num_fields()) {
    throw std::out_of_range("the range's field " + std::to_string(term->field().field_id()) + " is beyond the schema");
  }
  const FieldEntry& entry = schema.get_field_entry(term->field());
  const char code = static_cast<char>(term->serialized_term().front());
  if (type_code_name(code)[0] == '\0') throw std::logic_error("The term has an invalid type code");
  // A mismatch throws, since bytes encoded for one type would be compared with a column of another
  // and give wrong matches.
  if (code != entry_type_code(entry)) {
    throw std::logic_error(std::string("assertion `left == right` failed: Field is of type ") +
                           type_code_name(entry_type_code(entry)) + ", but got term of type " + type_code_name(code));
  }
  const FastFieldReaders& readers = reader.fast_fields();
  std::string path = entry.name();
  switch (entry.kind()) {
    case FieldKind::U64:
    case FieldKind::I64:
    case FieldKind::F64:
    case FieldKind::Bool:
    case FieldKind::Date: {
      // Converted before the column is opened, so a term that is not a number or date is reported
      // even when the segment has no column.
      auto lo = u64_bound(bounds_.lower_bound);
      if (!lo) return fail(std::move(lo.error()));
      auto hi = u64_bound(bounds_.upper_bound);
      if (!hi) return fail(std::move(hi.error()));
      auto stored = stored_numeric_type(readers, path);
      if (!stored) return fail(std::move(stored.error()));
      auto column = u64_column_opt(readers, path, {ColumnType::U64, ColumnType::I64, ColumnType::F64,
                                                   ColumnType::DateTime});
      if (!column) return fail(std::move(column.error()));
      if (!*column) return empty_scorer();
      // A number column stored under another numeric type than the field's (the writer narrows
      // columns to the values they hold) gets its bounds converted into that type's domain.
      const char field_code = entry_type_code(entry);
      if (*stored && (field_code == 'u' || field_code == 'i' || field_code == 'f')) {
        const char stored_code = **stored == ColumnType::U64 ? 'u' : **stored == ColumnType::I64 ? 'i' : 'f';
        // The bounds converted above cannot be used here, because each type has its own u64
        // mapping. For an i64 field stored as U64, the range from -5 up to but excluding 10
        // becomes Unbounded and Excluded(10), so the high limit is 9.
        if (stored_code != field_code) {
          const Numerical numerical = stored_code == 'i' ? Numerical::I64 : stored_code == 'u' ? Numerical::U64
                                                                                               : Numerical::F64;
          auto value_of = [](const TermBound& b) {
            return b.value() ? std::optional<ValueBytes>(b.value()->value()) : std::nullopt;
          };
          return u64_range_scorer(std::move(**column),
                                  numeric_bound(bounds_.lower_bound, value_of(bounds_.lower_bound), true, numerical),
                                  numeric_bound(bounds_.upper_bound, value_of(bounds_.upper_bound), false, numerical),
                                  boost);
        }
      }
      return u64_range_scorer(std::move(**column), *lo, *hi, boost);
    }
    case FieldKind::IpAddr:
      return ip_range_scorer(readers, path, bounds_, boost);
    case FieldKind::Text:
    case FieldKind::Bytes: {
      const auto raw = [](const TermBound& b) { return b.map([](const Term& t) { return t.raw_value_bytes(); }); };
      // The column type follows the field kind, so a text field never reads a bytes column or the
      // reverse.
      return ordinal_range_scorer(readers, path, entry.kind() == FieldKind::Text ? ColumnType::Str : ColumnType::Bytes,
                                  raw(bounds_.lower_bound), raw(bounds_.upper_bound), boost);
    }
    case FieldKind::JsonObject: {
      const auto json = term->value().as_json();
      if (!json) throw std::logic_error("expected json type in term");
      // The column name is the field name, a dot and the path held in the term: field "attrs" with
      // path "price" reads "attrs.price".
      path += '.';
      path += json->first;
      return json_range_scorer(readers, path, bounds_, boost);
    }
    case FieldKind::Facet:
      break;
  }
  // Facet fields have no range over a column; RangeQuery::weight sends terms with code 'h' to the
  // term dictionary instead.
  throw std::logic_error("Facet");
}

Result<ScoreExplanation> FastFieldRangeWeight::explain(const SegmentReader& reader, DocId doc) const {
  // Built with a boost of 1, so the explained score leaves out any boost of the query.
  auto scorer = this->scorer(reader, 1.0F);
  if (!scorer) return fail(std::move(scorer.error()));
  // A seek stops on a later document when this one does not match. It must also come before the
  // score is read, since the score belongs to the current document.
  if ((*scorer)->seek(doc) != doc) return fail(does_not_match(doc));
  return ScoreExplanation("Const", (*scorer)->score());
}

}  // namespace quarrix
