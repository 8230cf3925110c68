/*
 * Builds small segments in memory, opens them and checks both what the readers return and how
 * damaged files are refused. Each segment test starts from small_segment, changes the part it is
 * about, has write_test_segment turn the description into component files, and opens the result
 * through the local open helper. Damage can surface at two moments: while the segment opens, or
 * later when one field's reader is asked for, and the tests pin down which. Table-driven tests
 * carry a name in each case that is printed on failure. The last test exercises the alive bitset
 * alone, with no segment behind it.
 */
#include "quarrix/src/index/segment_reader.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quarrix/src/index/tests/reader_fixture.hpp"
#include "quarrix/src/index/tests/test_segment_writer.hpp"
#include "quarrix/src/store/store_reader.hpp"

namespace quarrix::testing {
namespace {

// The span borrows the string's bytes, so the string must outlive it. A temporary, as in
// key("apple"), lasts only to the end of the full expression that uses the span.
std::span<const std::uint8_t> key(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Four documents with two indexed fields, one fieldnorm byte per document for the body, and one
// string column. The body's token total of 9 is written as given and not derived: its postings
// come to 2 + 3 = 5 occurrences, so reading 9 back shows that the number came from the file.
TestSegment small_segment() {
  TestSegment s;
  s.max_doc = 4;
  s.fields.push_back(TestTermField{kBody, RecordOption::WithFreqs, {{"apple", {0, 2}}, {"pear", {1, 2, 3}}}, 9});
  s.fields.push_back(TestTermField{kPhrase, RecordOption::WithFreqsAndPositions, {{"x", {3}}}, 1});
  s.fieldnorms[kBody] = {1, 2, 3, 4};
  s.str_columns.push_back({"tag", {"red", "blue", "red", "green"}});
  return s;
}

// The Segment is rebuilt from the index and the meta, so a test may pass a meta that was altered
// after its files were written.
Result<std::shared_ptr<const SegmentReader>> open(const Index& index, const SegmentMeta& meta,
                                                  std::optional<AliveSet> extra = std::nullopt) {
  return SegmentReader::open(Segment(index, meta), std::move(extra));
}

// The lookup has two layers: the outer result fails on a read error, the inner optional is empty
// when the term is absent. The checks here do not stop the function, so the term must exist in the
// dictionary. The lists used in these tests are short enough for docs() to hold them whole.
std::vector<DocId> docs_of(const InvertedIndexReader& reader, const std::string& term) {
  auto info = reader.terms().get(key(term));
  EXPECT_TRUE(info && *info);
  auto postings = reader.read_block_postings(**info, RecordOption::Basic);
  EXPECT_TRUE(postings);
  return {postings->docs().begin(), postings->docs().end()};
}

TEST(SegmentReader, OpensASegmentAndHandsOutItsReaders) {
  Index index = ram_index();
  const SegmentMeta meta = write_test_segment(index, small_segment());
  auto reader = open(index, meta);
  ASSERT_TRUE(reader) << reader.error().text();
  const SegmentReader& r = **reader;
  EXPECT_EQ(r.segment_id(), meta.id());
  EXPECT_EQ(r.max_doc(), 4U);
  EXPECT_EQ(r.num_docs(), 4U);
  EXPECT_FALSE(r.alive_set());
  // Without a delete record there is no alive set and no opstamp, and num_docs equals max_doc.
  EXPECT_FALSE(r.delete_opstamp());

  auto body = r.inverted_index(Field(kBody));
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ((*body)->total_num_tokens(), 9U);
  EXPECT_EQ((*body)->record_option(), RecordOption::WithFreqs);
  EXPECT_EQ(docs_of(**body, "pear"), (std::vector<DocId>{1, 2, 3}));
  // The comparison is between the two handles, not between contents, so it holds only when both
  // calls return the same reader.
  EXPECT_EQ(*r.inverted_index(Field(kBody)), *body);  // cached
  auto phrase = r.inverted_index(Field(kPhrase));
  ASSERT_TRUE(phrase);
  EXPECT_EQ((*phrase)->record_option(), RecordOption::WithFreqsAndPositions);

  // Not indexed, and indexed without postings: empty readers, built anew each time.
  for (std::uint32_t field : {kTitle, kCount}) {
    auto empty = r.inverted_index(Field(field));
    ASSERT_TRUE(empty) << field;
    // The outer dereference unwraps the result and leaves an optional: a term missing from an
    // empty reader is a successful lookup that found nothing, not an error.
    EXPECT_EQ(*(*empty)->terms().get(key("apple")), std::nullopt);
    EXPECT_EQ((*empty)->total_num_tokens(), 0U);
    EXPECT_NE(*r.inverted_index(Field(field)), *empty);
  }

  auto norms = r.field_norm_reader(Field(kBody));
  ASSERT_TRUE(norms);
  // The norms written for the body are {1, 2, 3, 4}, one per document from 0, so document 3 has 4.
  EXPECT_EQ(norms->fieldnorm_id(3), 4);
  auto no_norms = r.field_norm_reader(Field(kCount));
  ASSERT_FALSE(no_norms);
  EXPECT_EQ(no_norms.error().kind(), QuarrixErrorKind::SchemaError);
  EXPECT_EQ(no_norms.error().message(),
            "Field norm not found for field \"count\". Was the field set to record norm during indexing?");

  auto store = StoreReader::open(r.store_file(), 1);
  ASSERT_TRUE(store);
  // write_test_segment stores the text "doc N" for document N, which makes the expected bytes
  // follow from the document number.
  EXPECT_EQ(store->get_document_bytes(2)->as_string_view(), "doc 2");

  auto tag = r.fast_fields().typed_column_opt("tag");
  ASSERT_TRUE(tag) << tag.error().text();
  ASSERT_TRUE(*tag);
  EXPECT_EQ((*tag)->column_type(), columnar::ColumnType::Str);
  // A column asked for under another type and a name unknown to the schema both succeed with an
  // empty result. A schema field that is not configured as fast is an error instead, as the
  // "title" lookup below shows.
  EXPECT_FALSE(*r.fast_fields().column_handles("tag", columnar::ColumnType::U64));
  EXPECT_FALSE(*r.fast_fields().typed_column_opt("nosuchfield"));
  auto not_fast = r.fast_fields().typed_column_opt("title");
  ASSERT_FALSE(not_fast);
  EXPECT_EQ(not_fast.error().message(), "Field \"title\" is not configured as fast field");
}

// The segment itself opens in these cases, because a field's sub-files are first examined when
// inverted_index asks for that field. The damage must therefore show up there, with its own kind
// and text.
TEST(SegmentReader, BrokenFieldSubFilesAreErrors) {
  struct Case {
    const char* name;
    void (*change)(TestTermField&);
    QuarrixErrorKind kind;
    std::string text;
  };
  // The last four bytes of a dictionary section are its type word, lowest byte first. The writer
  // puts 1 there for a real dictionary, {2, 0, 0, 0} reads as 2 and {7, 0, 0, 0} as 7, while the
  // two bytes of "short" cannot fill the word at all.
  const std::vector<Case> cases = {
      {"no dictionary", [](TestTermField& f) { f.termdict_section = false; }, QuarrixErrorKind::DataCorruption,
       "Failed to open field \"body\"'s term dictionary in the composite file. Has the schema been modified?"},
      {"no positions", [](TestTermField& f) { f.positions_section = false; }, QuarrixErrorKind::DataCorruption,
       "Failed to open field \"body\"'s positions in the composite file. Has the schema been modified?"},
      {"type 2", [](TestTermField& f) { f.raw_termdict = std::vector<std::uint8_t>{2, 0, 0, 0}; },
       QuarrixErrorKind::IoError, "Unsupported dictionary type, compiled quarrix with Fst, but got SSTable"},
      {"type 7", [](TestTermField& f) { f.raw_termdict = std::vector<std::uint8_t>{7, 0, 0, 0}; },
       QuarrixErrorKind::IoError, "Unsupported dictionary type, found 7"},
      {"short", [](TestTermField& f) { f.raw_termdict = std::vector<std::uint8_t>{1, 0}; }, QuarrixErrorKind::IoError,
       "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    Index index = ram_index();
    TestSegment spec = small_segment();
    // fields[0] is the body field of small_segment, the one that the expected texts name and that
    // is opened below.
    c.change(spec.fields[0]);
    auto reader = open(index, write_test_segment(index, spec));
    ASSERT_TRUE(reader) << c.name;
    auto body = (*reader)->inverted_index(Field(kBody));
    ASSERT_FALSE(body) << c.name;
    EXPECT_EQ(body.error().kind(), c.kind) << c.name;
    // The text sits behind a different accessor for each kind, so the kind is checked first and
    // then decides where to look.
    const std::string text = c.kind == QuarrixErrorKind::IoError ? (*body.error().io_error())->message()
                                                                 : body.error().data_corruption()->comment();
    EXPECT_EQ(text, c.text) << c.name;
  }
}

TEST(SegmentReader, ComponentFiles) {
  {  // No positions file: opens with no positions.
    Index index = ram_index();
    TestSegment spec = small_segment();
    spec.left_out.insert(SegmentComponent::Positions);
    auto reader = open(index, write_test_segment(index, spec));
    ASSERT_TRUE(reader) << reader.error().text();
    // Opening the segment succeeded; the lack of positions surfaces only now, when a field's
    // reader is asked for.
    EXPECT_FALSE((*reader)->inverted_index(Field(kPhrase)));
  }
  {  // A positions file that is there but unreadable is refused, not taken for "no positions".
    Index index = ram_index();
    TestSegment spec = small_segment();
    // A composite file ends with the length of its table of contents in four bytes, lowest first.
    // These bytes read as 0x7fffffff, or 2147483647, far more than the four bytes the file holds.
    spec.raw_components[SegmentComponent::Positions] = {0xff, 0xff, 0xff, 0x7f};
    auto reader = open(index, write_test_segment(index, spec));
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().kind(), QuarrixErrorKind::IoError);
  }
  // Without any one of these components the segment does not open, and the error kind is that of a
  // file that could not be opened. Positions are not in the list because the first block shows
  // that a segment opens without them.
  for (SegmentComponent missing : {SegmentComponent::FieldNorms, SegmentComponent::FastFields,
                                   SegmentComponent::Terms, SegmentComponent::Store, SegmentComponent::Postings}) {
    Index index = ram_index();
    TestSegment spec = small_segment();
    spec.left_out.insert(missing);
    auto reader = open(index, write_test_segment(index, spec));
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().kind(), QuarrixErrorKind::OpenReadError);
  }
  // Fast-field files: the columnar footer and the name dictionary's footer are checked at open.
  struct FastCase {
    const char* name;
    std::uint32_t columnar_version;
    std::uint32_t magic;
    std::uint32_t dict_version;
    bool opens;
    std::string message;
  };
  // The last row holds the accepted numbers: columnar version 2, magic 0x42777102 and dictionary
  // version 3. Each refused row differs from it in exactly one of them, so the refusal can have no
  // other cause.
  const std::vector<FastCase> fast_cases = {
      {"columnar version 3", 3, 0x42777102, 3, false, "Invalid data"},
      {"foreign magic", 2, 0x42777103, 3, false, "Invalid data"},
      {"dictionary version 1", 2, 0x42777102, 1, false, "Unsupported sstable version, expected one of [2, 3], found 1"},
      {"dictionary version 4", 2, 0x42777102, 4, false, "Unsupported sstable version, expected one of [2, 3], found 4"},
      {"version 3 without block index", 2, 0x42777102, 3, true, ""},
  };
  for (const auto& c : fast_cases) {
    // The file is built by hand from the front. The dictionary takes 8 + 8 + 8 + 4 = 28 bytes, its
    // length follows as 28, and then come the row count, the columnar version and the magic, for
    // 48 bytes in total. The row count is 4 to agree with max_doc, since a different count would
    // refuse the segment for another reason.
    std::vector<std::uint8_t> fast(8, 0);  // a version-3 store offset of 0: no block index
    // Appends the low n bytes of v, lowest first.
    auto put = [&fast](std::uint64_t v, int n) {
      for (int i = 0; i < n; ++i) fast.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put(0, 8);  // index offset
    put(0, 8);  // term count
    put(c.dict_version, 4);
    // The argument is evaluated before anything is appended, so the length covers the dictionary
    // but not the length field itself.
    put(fast.size(), 8);  // dictionary length
    put(4, 4);            // rows
    put(c.columnar_version, 4);
    put(c.magic, 4);
    Index index = ram_index();
    TestSegment spec = small_segment();
    spec.raw_components[SegmentComponent::FastFields] = fast;
    auto reader = open(index, write_test_segment(index, spec));
    ASSERT_EQ(reader.has_value(), c.opens) << c.name;
    if (c.opens) continue;
    ASSERT_EQ(reader.error().kind(), QuarrixErrorKind::IoError) << c.name;
    EXPECT_EQ((*reader.error().io_error())->message(), c.message) << c.name;
  }
}

// Nothing asks for the body's reader before the threads start, so the first calls may meet while
// the cached reader is still being made.
TEST(SegmentReader, FieldReadersFromManyThreads) {
  Index index = ram_index();
  auto reader = open(index, write_test_segment(index, small_segment()));
  ASSERT_TRUE(reader);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto body = (*reader)->inverted_index(Field(kBody));
        // Good rounds are counted in an atomic and compared on the main thread, because a fatal
        // assertion inside the lambda would only leave the lambda. Eight threads of 50 rounds make
        // the expected 400.
        if (body && docs_of(**body, "apple") == std::vector<DocId>{0, 2}) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 400);
}

TEST(SegmentReader, AliveDocuments) {
  struct Case {
    const char* name;
    std::optional<TestDeletes> deletes;
    std::optional<AliveSet> extra;
    bool opens;
    std::uint32_t num_docs;
    bool has_alive_set;
  };
  const std::uint64_t ones = ~std::uint64_t{0};
  // A set bit means alive, counting from the lowest: 0b0101 keeps documents 0 and 2, so 1 and 3
  // are deleted. An extra set is intersected with the file's: 0b0111 and 0b1110 leave 0b0110, two
  // documents. A body without words has no alive documents. Five bytes hold the bit count but only
  // one of a word's eight bytes, and two bytes do not even hold the count.
  const std::vector<Case> cases = {
      {"no deletes", std::nullopt, std::nullopt, true, 4, false},
      {"record without deleted docs", TestDeletes{0, 7, {}}, std::nullopt, true, 4, false},
      {"docs 1 and 3 deleted", TestDeletes{2, 7, deletes_body(4, {0b0101})}, std::nullopt, true, 2, true},
      // Set bits past the bit count are not documents.
      {"stray bits", TestDeletes{1, 7, deletes_body(4, {0b11110111})}, std::nullopt, true, 3, true},
      {"bit count only", TestDeletes{4, 7, deletes_body(4, {})}, std::nullopt, true, 0, true},
      {"extra only", std::nullopt, AliveSet::from_words(4, {0b1110}), true, 3, true},
      {"both", TestDeletes{1, 7, deletes_body(4, {0b0111})}, AliveSet::from_words(4, {0b1110}), true, 2, true},
      {"both, different sizes", TestDeletes{1, 7, deletes_body(4, {0b0111})}, AliveSet::from_words(70, {ones, 1}),
       false, 0, false},
      {"truncated body", TestDeletes{1, 7, {4, 0, 0, 0, 1}}, std::nullopt, false, 0, false},
      {"short body", TestDeletes{1, 7, {4, 0}}, std::nullopt, false, 0, false},
  };
  for (const auto& c : cases) {
    Index index = ram_index();
    TestSegment spec = small_segment();
    spec.deletes = c.deletes;
    auto reader = open(index, write_test_segment(index, spec), c.extra);
    ASSERT_EQ(reader.has_value(), c.opens) << c.name;
    if (!reader) {
      EXPECT_EQ(reader.error().kind(), QuarrixErrorKind::IoError) << c.name;
      continue;
    }
    EXPECT_EQ((*reader)->num_docs(), c.num_docs) << c.name;
    EXPECT_EQ((*reader)->max_doc(), 4U) << c.name;
    EXPECT_EQ((*reader)->alive_set().has_value(), c.has_alive_set) << c.name;
    // The opstamp comes from the delete record, so it is 7 even for a record that counts no
    // deleted documents and has no alive set.
    EXPECT_EQ((*reader)->delete_opstamp(), c.deletes ? std::optional<Opstamp>(7) : std::nullopt) << c.name;
  }
}

// The meta's counts size every loop over the segment: a max_doc or a number of deleted documents that
// the segment's own files do not bear out refuses the segment as data corruption naming it.
TEST(SegmentReader, CountsTheFilesDoNotBearOutAreRefused) {
  struct Case {
    const char* name;
    std::uint32_t meta_max_doc;  // the files hold 4 documents
    std::optional<TestDeletes> deletes;
    std::map<std::uint32_t, std::vector<std::uint8_t>> fieldnorms;
    std::string names;  // a part of the comment
  };
  // Each case leaves one disagreement. In the last one, 0b10111 over five bits clears only bit 3,
  // so the one deleted document matches the record and just the length of 5 is wrong.
  const std::vector<Case> cases = {
      {"max_doc up", 100000, std::nullopt, {}, "counts 100000 documents where its fast fields hold 4"},
      {"max_doc at the top", 4294967295U, std::nullopt, {}, "fast fields hold 4"},
      {"max_doc down", 2, std::nullopt, {}, "counts 2 documents where its fast fields hold 4"},
      {"fieldnorms of another length", 4, std::nullopt, {{kBody, {1, 2, 3}}}, "fieldnorms of field 0 hold 3"},
      {"fewer deleted than marked", 4, TestDeletes{1, 7, deletes_body(4, {0b0101})},
       {}, "counts 1 deleted documents where its deletes file marks 2"},
      {"more deleted than marked", 4, TestDeletes{3, 7, deletes_body(4, {0b0101})}, {}, "marks 2"},
      {"more deleted than documents", 4, TestDeletes{4294967295U, 7, deletes_body(4, {0b0101})}, {}, "marks 2"},
      {"deletes file of another length", 4, TestDeletes{1, 7, deletes_body(5, {0b10111})}, {},
       "deletes file holds 5"},
  };
  for (const auto& c : cases) {
    Index index = ram_index();
    TestSegment spec = small_segment();
    spec.deletes = c.deletes;
    for (const auto& [field, norms] : c.fieldnorms) spec.fieldnorms[field] = norms;
    const SegmentMeta written = write_test_segment(index, spec);
    // The meta changes only after the files are written, so they still hold 4 documents. Where the
    // count already agrees, the written meta is used as it stands, with its delete record.
    const SegmentMeta meta = written.max_doc() == c.meta_max_doc ? written : written.with_max_doc(c.meta_max_doc);
    auto reader = open(index, meta);
    ASSERT_FALSE(reader) << c.name;
    ASSERT_EQ(reader.error().kind(), QuarrixErrorKind::DataCorruption) << c.name << ": " << reader.error().text();
    const std::string& comment = reader.error().data_corruption()->comment();
    EXPECT_NE(comment.find(c.names), std::string::npos) << c.name << ": " << comment;
    EXPECT_NE(comment.find(meta.id().uuid_string()), std::string::npos) << c.name << ": " << comment;
  }
  {  // A record of no deleted documents beside a deletes file that marks some is refused as well.
    Index index = ram_index();
    TestSegment spec = small_segment();
    spec.deletes = TestDeletes{2, 7, deletes_body(4, {0b0101})};
    const SegmentMeta written = write_test_segment(index, spec);
    // The opstamp stays at 7 and only the count drops to 0, while the body still marks documents 1
    // and 3 as deleted.
    auto reader = open(index, written.with_delete_meta(0, 7));
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().kind(), QuarrixErrorKind::DataCorruption) << reader.error().text();
  }
}

TEST(AliveSet, IteratesAliveDocumentsBelowTheBitCount) {
  const std::uint64_t ones = ~std::uint64_t{0};
  // The two words have 128 bits set, but only 70 belong to the set: 64 from the first word and 6
  // from the second. The rest must count neither in alive_count nor in the iteration.
  AliveSet set = AliveSet::from_words(70, {ones, ones});
  EXPECT_EQ(set.alive_count(), 70U);
  std::vector<DocId> all;
  for (auto it = set.iter_alive(); auto d = it.next();) all.push_back(*d);
  ASSERT_EQ(all.size(), 70U);
  EXPECT_EQ(all.front(), 0U);
  EXPECT_EQ(all.back(), 69U);
  // 70 is the first number past the bit count and still has a set bit in the second word; 1000
  // lies beyond the words altogether.
  EXPECT_FALSE(set.is_alive(70));
  EXPECT_FALSE(set.is_alive(1000));

  // Bits 1 and 3 of the first word are documents 1 and 3, and bit 1 of the third word is 2 * 64 +
  // 1 = 129. The empty word between them has to be stepped over.
  AliveSet sparse = AliveSet::from_words(130, {0b1010, 0, std::uint64_t{1} << 1});
  auto it = sparse.iter_alive();
  EXPECT_EQ(it.size_hint(), 3U);
  // nth counts from 0, so nth(1) passes over document 1 and returns 3, and the following next goes
  // on from there.
  EXPECT_EQ(it.nth(1), std::optional<DocId>(3));
  EXPECT_EQ(it.next(), std::optional<DocId>(129));
  EXPECT_EQ(it.next(), std::nullopt);
}

}  // namespace
}  // namespace quarrix::testing
