/*
 * Deletes documents through an IndexWriter and reports what committed state still shows. The two
 * checking functions open the index folder afresh, open a reader for each searchable segment and
 * count matches with a term query summed over those readers. They never look at the writer, so
 * changes it has not committed do not appear in their results.
 */
#include <stdexcept>

#include "quarrix/common/lock_spec.hpp"
#include "quarrix/src/index/segment_reader.hpp"
#include "quarrix/src/indexer/tests/writer_fixture.hpp"
#include "quarrix/src/query/scoring_mode.hpp"
#include "quarrix/src/query/term_query.hpp"
#include "quarrix/src/schema/term.hpp"

namespace quarrix::testing {
namespace {

std::uint64_t count_term(const Index& index, const std::vector<std::shared_ptr<const SegmentReader>>& readers,
                         const Term& term) {
  TermQuery query(term, RecordOption::Basic);
  // One weight, built without scoring, serves all segments; the counts are simply added, so a term
  // found once in each of two segments gives 2.
  auto weight = query.weight(ScoringMode::disabled(index.schema()));
  if (!weight) throw std::runtime_error("weight: " + weight.error().text());
  std::uint64_t total = 0;
  for (const auto& reader : readers) {
    auto n = (*weight)->count(*reader);
    if (!n) throw std::runtime_error("count: " + n.error().text());
    total += *n;
  }
  return total;
}

// Under the meta lock, as index readers do: a collection running in the writer then either finds the
// segments opened or this sees the meta.json that replaced them.
std::vector<std::shared_ptr<const SegmentReader>> open_readers(const Index& index) {
  // The lock lives until the function returns, so it covers both listing the segments and opening
  // their files. Releasing it between the two would let a listed file disappear before it is
  // opened.
  auto lock = index.directory().acquire_lock(META_LOCK());
  if (!lock) throw std::runtime_error("meta lock");
  auto segments = index.searchable_segments();
  if (!segments) throw std::runtime_error("segments: " + segments.error().text());
  std::vector<std::shared_ptr<const SegmentReader>> readers;
  for (const Segment& s : *segments) {
    auto r = SegmentReader::open(s);
    if (!r) throw std::runtime_error("segment reader: " + r.error().text());
    readers.push_back(*r);
  }
  return readers;
}

}  // namespace

Opstamp delete_tag(IndexWriter& writer, std::uint64_t tag) {
  return writer.delete_term(Term::from_field_u64(Field(kTagField), tag));
}

Opstamp delete_key(IndexWriter& writer, std::uint64_t key) {
  return writer.delete_term(Term::from_field_u64(Field(kKeyField), key));
}

Result<Opstamp> delete_body_word(IndexWriter& writer, const std::string& word) {
  // The word becomes a term as given; no tokenizer is called here, so it must already have the
  // form the index holds.
  TermQuery query(Term::from_field_text(Field(kBodyField), word), RecordOption::Basic);
  return writer.delete_query(query);
}

std::set<std::uint64_t> visible_keys(const std::filesystem::path& folder, std::uint64_t key_bound) {
  Index index = open_test_index(folder);
  auto readers = open_readers(index);
  std::set<std::uint64_t> keys;
  for (std::uint64_t key = 0; key < key_bound; ++key) {
    const std::uint64_t n = count_term(index, readers, Term::from_field_u64(Field(kKeyField), key));
    // Tests keep keys unique, so a count of 2 means that a document is alive twice, for instance
    // in both a merged segment and its source.
    if (n > 1) throw std::runtime_error("key seen twice: " + std::to_string(key));
    if (n == 1) keys.insert(key);
  }
  return keys;
}

std::uint64_t count_body_word(const std::filesystem::path& folder, const std::string& word) {
  Index index = open_test_index(folder);
  return count_term(index, open_readers(index), Term::from_field_text(Field(kBodyField), word));
}

}  // namespace quarrix::testing
