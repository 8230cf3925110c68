/*
 * Widens the matches of an inner query with the documents that hold a value longer than
 * kLongestIndexedToken, which a lookup of indexed terms cannot find. For each segment,
 * long_value_ordinals walks the dictionary of the field's column once and caches the ordinals of
 * its overlong terms. WithLongValuesQuery wraps the inner weight in one that asks for these
 * ordinals first: if there are none, the inner weight does all the work, otherwise its matches and
 * the documents with a long value are merged into one bit set. The cache is shared by the whole
 * process and guarded by a mutex.
 */
#include "quarrix-extension/quarrix-client/src/filter/long_values.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "quarrix/common/bit_set_doc_set.hpp"
#include "quarrix/src/query/constant_scorer.hpp"
#include "quarrix/stacker/arena_hash_map.hpp"

namespace quarrix::client {

namespace {

using Ordinals = std::shared_ptr<const std::vector<std::uint64_t>>;

// What each segment's column holds, by segment id and field. A segment never changes once written,
// so an entry stays true; the number of terms is kept as a check against a reused id. The map is
// emptied when it grows past a bound instead of keeping an order of use.
class LongValueCache {
 public:
  static LongValueCache& instance() {
    static LongValueCache cache;
    return cache;
  }

  // A different term count is treated as a miss, and the caller's later put then replaces the
  // entry. The returned pointer shares ownership, so the ordinals outlive a clear made by another
  // thread.
  Ordinals find(const std::string& key, std::uint64_t num_terms) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end() || it->second.num_terms != num_terms) return nullptr;
    return it->second.ordinals;
  }

  void put(std::string key, std::uint64_t num_terms, Ordinals ordinals) {
    std::lock_guard lock(mutex_);
    // The check comes before the insertion, so the map never holds more than kMaxEntries entries.
    // Emptying it costs only new dictionary walks.
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_[std::move(key)] = Entry{num_terms, std::move(ordinals)};
  }

  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  static constexpr std::size_t kMaxEntries = 16384;
  struct Entry {
    std::uint64_t num_terms = 0;
    Ordinals ordinals;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// A shared empty list that is not null, so callers can dereference it, and a cached "no long
// values" stays distinct from the nullptr of a cache miss.
const Ordinals& no_ordinals() {
  static const Ordinals empty = std::make_shared<const std::vector<std::uint64_t>>();
  return empty;
}

// The documents below max_doc whose ordinals include one of `ordinals` (ascending).
void insert_documents_with(const columnar::Column<std::uint64_t>& column, const std::vector<std::uint64_t>& ordinals,
                           std::uint32_t max_doc, BitSet& bits) {
  if (std::holds_alternative<columnar::ColumnIndex::Empty>(column.index.variant())) return;
  const std::uint32_t num_rows = column.values->num_rows();
  for (DocId doc = 0; doc < max_doc; ++doc) {
    // A document may own several rows, given as a half-open range: with rows 5 to 8, the values at
    // 5, 6 and 7 are tested until one hits. One hit is enough, hence the break.
    const auto [start, end] = column.index.row_range(doc);
    for (std::uint32_t row = start; row < std::min(end, num_rows); ++row) {
      // The column stores ordinals, not text, so testing a row takes no dictionary access. The
      // search relies on `ordinals` being ascending.
      if (std::binary_search(ordinals.begin(), ordinals.end(), column.values->get_val(row))) {
        bits.insert(doc);
        break;
      }
    }
  }
}

// In a segment with long values the scores of the inner query are dropped, since the bit set keeps
// only document ids and its scorer receives just the boost. In other segments the inner scores
// pass through.
class WithLongValuesWeight final : public QueryWeight {
 public:
  WithLongValuesWeight(std::unique_ptr<QueryWeight> inner, std::string field_name)
      : inner_(std::move(inner)), field_name_(std::move(field_name)) {}

  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, Score boost) const override {
    auto ordinals = long_value_ordinals(reader, field_name_);
    if (!ordinals) return fail(std::move(ordinals.error()));
    if ((*ordinals)->empty()) return inner_->scorer(reader, boost);
    // A segment with long values: its matches as a set of bits, those of the inner query and the
    // documents holding a long value.
    auto inner = inner_->scorer(reader, boost);
    if (!inner) return fail(std::move(inner.error()));
    const std::uint32_t max_doc = reader.max_doc();
    BitSet bits = BitSet::with_max_value(max_doc);
    // The bound on max_doc keeps each insertion inside the range the set was made for.
    for (DocId d = (*inner)->doc(); d != TERMINATED_DOC && d < max_doc; d = (*inner)->advance()) bits.insert(d);
    // advance() returns only a document id, so a failed read could look like the end of the
    // matches; the status has to be checked after the loop, before the set is taken as complete.
    if (auto st = read_status(**inner); !st) return fail(std::move(st.error()));
    auto column = reader.fast_fields().typed_column_opt(field_name_);
    if (!column) return fail(std::move(column.error()));
    if (*column) {
      if (const auto* dict = (*column)->get_if<columnar::DictionaryColumn>()) {
        insert_documents_with(dict->ordinal_column(), **ordinals, max_doc, bits);
      }
    }
    return std::unique_ptr<Scorer>(std::make_unique<BitSetScorer>(BitSetDocSet(std::move(bits)), boost));
  }

  Result<ScoreExplanation> explain(const SegmentReader& reader, DocId doc) const override {
    auto scorer = this->scorer(reader, 1.0F);
    if (!scorer) return fail(std::move(scorer.error()));
    if ((*scorer)->seek(doc) != doc) return fail(does_not_match(doc));
    return ScoreExplanation("WithLongValuesQuery", (*scorer)->score());
  }

  // Segments without long values keep the inner weight's own loops.
  Result<std::uint32_t> count(const SegmentReader& reader) const override {
    // The inner count alone would miss documents that match only through a long value. The
    // qualified call runs the base class version instead of dispatching back to this override; the
    // for_each methods below choose in the same way.
    auto plain = has_no_long_values(reader);
    if (!plain) return fail(std::move(plain.error()));
    return *plain ? inner_->count(reader) : QueryWeight::count(reader);
  }
  Status for_each(const SegmentReader& reader, ScoreCallback callback) const override {
    auto plain = has_no_long_values(reader);
    if (!plain) return fail(std::move(plain.error()));
    return *plain ? inner_->for_each(reader, callback) : QueryWeight::for_each(reader, callback);
  }
  Status for_each_no_score(const SegmentReader& reader, DocBufferCallback callback) const override {
    auto plain = has_no_long_values(reader);
    if (!plain) return fail(std::move(plain.error()));
    return *plain ? inner_->for_each_no_score(reader, callback) : QueryWeight::for_each_no_score(reader, callback);
  }
  Status for_each_pruning(Score threshold, const SegmentReader& reader, PruningCallback callback) const override {
    auto plain = has_no_long_values(reader);
    if (!plain) return fail(std::move(plain.error()));
    return *plain ? inner_->for_each_pruning(threshold, reader, callback)
                  : QueryWeight::for_each_pruning(threshold, reader, callback);
  }

 private:
  // The first call for a segment may walk its whole dictionary; later ones find the result in the
  // cache unless it has been emptied meanwhile.
  Result<bool> has_no_long_values(const SegmentReader& reader) const {
    auto ordinals = long_value_ordinals(reader, field_name_);
    if (!ordinals) return fail(std::move(ordinals.error()));
    return (*ordinals)->empty();
  }

  std::unique_ptr<QueryWeight> inner_;
  std::string field_name_;
};

}  // namespace

// Both limits must hold, and a size equal to either still passes. A JSON string of 10 bytes needs
// a key of 4 + 4 + 1 + 10 = 19 bytes however long its path is, while a text term of 10 bytes needs
// 14.
bool is_indexable_term(const Term& term, std::size_t token_size) {
  if (token_size > kLongestIndexedToken) return false;
  // The indexer's key: the field id, then for a JSON string the id of its path and the type code,
  // else the term's bytes after the type code.
  const std::size_t key = term.typ() == ValueType::Json ? 4 + 4 + 1 + token_size : 4 + term.serialized_value_bytes().size();
  return key <= stacker::SharedArenaHashMap::kMaxKeyLen;
}

// The result is never null on success. An unknown field, a field that is not fast and a column
// without a dictionary all give the empty list, before the cache is touched.
Result<Ordinals> long_value_ordinals(const SegmentReader& reader, const std::string& field_name) {
  const auto field = reader.schema().get_field(field_name);
  if (!field || !reader.schema().get_field_entry(*field).is_fast()) return no_ordinals();
  auto column = reader.fast_fields().typed_column_opt(field_name);
  if (!column) return fail(std::move(column.error()));
  const columnar::DictionaryColumn* dict = *column ? (*column)->get_if<columnar::DictionaryColumn>() : nullptr;
  if (dict == nullptr) return no_ordinals();
  const std::uint64_t num_terms = dict->num_terms();
  std::string key = reader.segment_id().uuid_string();
  key += '\0';
  key += field_name;
  LongValueCache& cache = LongValueCache::instance();
  // The lock is not held between this lookup and the put below, so two threads may both walk the
  // same dictionary; they store equal lists, and the later one simply replaces the earlier.
  if (Ordinals known = cache.find(key, num_terms)) return known;

  // The stream yields terms in key order, so the ordinals collected are ascending, as the binary
  // search over them requires. An error on the way returns before the put, so a partial list is
  // not cached.
  auto stream = dict->dictionary()->stream_range(sstable::Bound::unbounded(), sstable::Bound::unbounded());
  if (!stream) return fail(QuarrixError(std::move(stream.error())));
  std::vector<std::uint64_t> found;
  for (;;) {
    auto more = stream->advance();
    if (!more) return fail(QuarrixError(std::move(more.error())));
    if (!*more) break;
    // The length is counted in bytes, and a term of exactly kLongestIndexedToken is not long,
    // which agrees with the test in is_indexable_term.
    if (stream->key().size() > kLongestIndexedToken) found.push_back(stream->term_ord());
  }
  // An empty result is cached as well; otherwise segments without long values would be walked
  // again for every query.
  Ordinals ordinals = found.empty() ? no_ordinals() : std::make_shared<const std::vector<std::uint64_t>>(std::move(found));
  cache.put(std::move(key), num_terms, ordinals);
  return ordinals;
}

// Lists already handed out stay valid, because their holders share ownership.
void clear_long_value_cache() { LongValueCache::instance().clear(); }

Result<std::unique_ptr<QueryWeight>> WithLongValuesQuery::weight(const ScoringMode& mode) const {
  auto inner = inner_->weight(mode);
  if (!inner) return fail(std::move(inner.error()));
  return std::unique_ptr<QueryWeight>(std::make_unique<WithLongValuesWeight>(std::move(*inner), field_name_));
}

}  // namespace quarrix::client
