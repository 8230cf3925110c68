// Random documents written into several segments with the segment writer, some of them deleted,
// merged, and the merged segment read back: it must equal the union of its inputs minus the deleted
// documents (terms, postings, positions, fieldnorms, stored documents, fast values).
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "quarrix/bitpacker/block128.hpp"
#include "quarrix/columnar/reader/columnar_reader.hpp"
#include "quarrix/columnar/reader/typed_column.hpp"
#include "quarrix/common/vint.hpp"
#include "quarrix/src/directory/composite_file.hpp"
#include "quarrix/src/directory/ram_directory.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/indexer/segment_finisher.hpp"
#include "quarrix/src/indexer/segment_merger.hpp"
#include "quarrix/src/postings/inverted_index_reader.hpp"
#include "quarrix/src/schema/value_codec.hpp"
#include "quarrix/src/store/store_footer.hpp"
#include "quarrix/src/store/store_reader.hpp"

namespace quarrix {
namespace {

// These ids have to match the order of the add_field calls in merge_schema.
constexpr std::uint32_t kBody = 0;
constexpr std::uint32_t kNumber = 1;
constexpr std::uint32_t kTag = 2;

// Three fields that take different paths through a merge: text with positions and fieldnorms,
// numbers that are indexed and fast with fieldnorms, and a tag that records document ids only and
// has no fieldnorms but a fast text column.
Schema merge_schema() {
  SchemaBuilder b;
  TextOptions text;
  text.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  text.stored = true;
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("body", text)));
  NumericOptions number;
  number.indexed = true;
  number.fast = true;
  number.stored = true;
  number.fieldnorms = true;
  EXPECT_TRUE(b.add_field(*FieldEntry::new_u64("n", number)));
  TextOptions tag;
  tag.indexing = TextFieldIndexing{RecordOption::Basic, false, "raw"};
  tag.stored = true;
  tag.fast = FastFieldTextOptions::is_enabled(true);
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("tag", tag)));
  return std::move(b).build();
}

// The block size decides how many blocks a store is cut into, and with that whether a merge can
// stack its blocks whole. Tests use 16384 for few blocks and 256 for many.
Index make_index(std::uint64_t store_block_size, Schema schema = merge_schema()) {
  auto dir = ManagedDirectory::wrap(std::make_unique<RamDirectory>());
  EXPECT_TRUE(dir);
  IndexMeta meta;
  meta.schema = std::move(schema);
  meta.index_settings.docstore_blocksize = store_block_size;
  EXPECT_TRUE(save_new_index_meta(meta.schema, meta.index_settings, *dir));
  return Index::from_parts(std::move(*dir), meta, SegmentMetaInventory());
}

Segment write_segment(const Index& index, const std::vector<DocumentFields>& docs) {
  const Segment segment = index.new_segment();
  auto writer = SegmentWriter::create_for_segment(8 << 20, segment);
  EXPECT_TRUE(writer);
  for (DocId d = 0; d < docs.size(); ++d) EXPECT_TRUE((*writer)->add_document(d, docs[d]));
  EXPECT_TRUE(finish_segment(**writer));
  // The count is set only after finishing; the returned segment carries it in its meta, which the
  // merge and the readers go by.
  return segment.with_max_doc(static_cast<std::uint32_t>(docs.size()));
}

// Each field can be missing or, for the body and the number, repeated. A document has no field at
// all with a chance of 1/4 * 1/3 * 1/2, or 1 in 24, so empty documents turn up in segments of this
// size too.
DocumentFields random_doc(std::mt19937& rng) {
  DocumentFields d;
  const int parts = static_cast<int>(rng() % 4);
  for (int k = 0; k < parts; ++k) {
    std::string text;
    const int words = static_cast<int>(rng() % 40);
    // A third of the words are "hot", which gives high frequencies and long position lists; the
    // rest spread over 60 rarer words.
    for (int i = 0; i < words; ++i) text += (i ? " " : "") + (rng() % 3 == 0 ? std::string("hot") : "w" + std::to_string(rng() % 60));
    d.emplace_back(kBody, OwnedValue(text));
  }
  for (int k = static_cast<int>(rng() % 3); k > 0; --k) d.emplace_back(kNumber, OwnedValue(std::uint64_t{rng() % 40}));
  if (rng() % 2) d.emplace_back(kTag, OwnedValue("t" + std::to_string(rng() % 10)));
  return d;
}

// term -> doc -> (term frequency, position gaps); docs-only fields have tf 0 and no gaps.
using Postings = std::map<std::string, std::map<DocId, std::pair<std::uint32_t, std::vector<std::uint32_t>>>>;

// Decodes one term's position data: a vint with the number of full blocks, one bit width byte for
// each block, the packed blocks of 128 values, and the remaining values as vints. For 300 gaps
// that is the count 2, two width bytes, two packed blocks and 44 vints. The values stay gaps and
// are not summed into positions.
std::vector<std::uint32_t> decode_positions(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint32_t> out;
  auto blocks = read_vint_u32(bytes);
  std::size_t pos = blocks->second;
  // The width bytes sit together ahead of the packed data, so their start is remembered while
  // `pos` skips past them.
  const std::size_t widths_at = pos;
  pos += blocks->first;
  for (std::uint32_t b = 0; b < blocks->first; ++b) {
    std::uint32_t values[128];
    // unpack128 answers how many bytes it used, and that is where the next block, or the vint tail
    // after the last one, begins.
    pos += *bitpacker::unpack128(bytes.subspan(pos), bytes[widths_at + b], values);
    out.insert(out.end(), values, values + 128);
  }
  while (pos < bytes.size()) {
    auto v = read_vint_u32(bytes.subspan(pos));
    pos += v->second;
    out.push_back(v->first);
  }
  return out;
}

// A JSON field's text terms record what the field records, its other values document ids only.
bool is_json_text_term(const std::string& term) {
  // The first zero byte ends the path and the byte after it is the type code: "items\x01a", zero,
  // "sx" is a text term. A key with no zero byte, or with nothing after it, is not.
  const auto end_of_path = term.find('\0');
  return end_of_path != std::string::npos && end_of_path + 1 < term.size() && term[end_of_path + 1] == 's';
}

// Decodes a whole field into comparable maps, cutting each term's flat list of gaps into one piece
// for each document by its frequency. The field must have a section in the terms, postings and
// positions files.
Postings read_postings(const Segment& segment, std::uint32_t field, RecordOption field_option, bool json = false) {
  auto terms = CompositeFile::open(*segment.open_read(SegmentComponent::Terms));
  auto postings = CompositeFile::open(*segment.open_read(SegmentComponent::Postings));
  auto positions = CompositeFile::open(*segment.open_read(SegmentComponent::Positions));
  auto reader = InvertedIndexReader::open(**terms->open_read(field), **postings->open_read(field),
                                          **positions->open_read(field), field_option);
  EXPECT_TRUE(reader);
  Postings out;
  auto stream = (*reader)->terms().range(KeyBound::unbounded(), KeyBound::unbounded());
  while (*stream.advance()) {
    const std::string term(stream.key().begin(), stream.key().end());
    // A JSON field mixes two kinds of terms under one option, and reading a number term with the
    // field's option would look for frequencies that were not recorded.
    const RecordOption option = json && !is_json_text_term(term) ? RecordOption::Basic : field_option;
    auto info = (*reader)->terms().term_info_from_ord(stream.term_ord());
    auto block = (*reader)->read_block_postings(*info, option);
    std::vector<std::uint32_t> gaps;
    if (info->positions_range.len() > 0)
      gaps = decode_positions((*reader)->positions_file().read_bytes_slice(info->positions_range.start, info->positions_range.end)->as_slice());
    // Position in the gaps of the term as a whole, so it carries on from block to block. With
    // frequencies 3 and 2, the first document takes gaps 0 to 2 and the second gaps 3 and 4.
    std::size_t next = 0;
    while (!block->docs().empty()) {
      for (std::size_t i = 0; i < block->docs().size(); ++i) {
        const std::uint32_t tf = option == RecordOption::Basic ? 0 : block->freqs()[i];
        std::vector<std::uint32_t> doc_gaps;
        if (!gaps.empty()) {
          EXPECT_LE(next + tf, gaps.size()) << term;
          // EXPECT_LE reports the mismatch but does not stop, so this return keeps the assign
          // below from reading past the end of `gaps`.
          if (next + tf > gaps.size()) return out;
          doc_gaps.assign(gaps.begin() + next, gaps.begin() + next + tf), next += tf;
        }
        out[term][block->docs()[i]] = {tf, doc_gaps};
      }
      EXPECT_TRUE(block->advance());
    }
    // Duplicate document ids collapse in the map and show up here as a smaller count. The lookup
    // also creates an entry for a term without documents, so a merged dictionary that keeps such a
    // term will not equal the expected one.
    EXPECT_EQ(info->doc_freq, out[term].size()) << term;
  }
  return out;
}

// Byte i is the fieldnorm id of document i. The field must have a fieldnorms section, so this is
// not called for the tag field.
std::vector<std::uint8_t> norms_of(const Segment& segment, std::uint32_t field) {
  auto file = CompositeFile::open(*segment.open_read(SegmentComponent::FieldNorms));
  auto bytes = (**file->open_read(field)).read_bytes();
  return {bytes->as_slice().begin(), bytes->as_slice().end()};
}

// Turns the fast values of each document into one string, such as "5,12,t3;" for two numbers and a
// tag. Both columns must exist, which needs at least one document with a number and one with a
// tag.
std::vector<std::string> fast_values(const Segment& segment, std::uint32_t max_doc) {
  auto columnar = columnar::ColumnarReader::open(*segment.open_read(SegmentComponent::FastFields));
  std::vector<std::string> out(max_doc);
  auto n = columnar::TypedColumn::open((*columnar)->read_columns("n")->at(0));
  auto tag = columnar::TypedColumn::open((*columnar)->read_columns("tag")->at(0));
  const auto* numbers = n->get_if<columnar::Column<std::uint64_t>>();
  const auto* tags = tag->get_if<columnar::DictionaryColumn>();
  EXPECT_TRUE(numbers && tags);
  for (DocId d = 0; d < max_doc; ++d) {
    for (auto v : numbers->values_for_doc(d)) out[d] += std::to_string(v) + ",";
    for (auto ord : tags->ordinal_column().values_for_doc(d)) {
      std::string text;
      // Ordinals are resolved to their text because they depend on the dictionary of a segment:
      // "t3" can have one ordinal in a source and another after the merge.
      EXPECT_TRUE(*tags->text_for_ord(ord, text));
      out[d] += text + ";";
    }
  }
  return out;
}

// Returns the encoded bytes without decoding them, so a comparison also catches a change in
// encoding. That works between stores of the same version.
std::vector<std::vector<std::uint8_t>> stored_docs(const Segment& segment, std::uint32_t max_doc) {
  auto store = StoreReader::open(*segment.open_read(SegmentComponent::Store), 1);
  EXPECT_TRUE(store);
  std::vector<std::vector<std::uint8_t>> out;
  for (DocId d = 0; d < max_doc; ++d) {
    auto bytes = store->get_document_bytes(d);
    EXPECT_TRUE(bytes);
    out.emplace_back(bytes->as_slice().begin(), bytes->as_slice().end());
  }
  return out;
}

// Packs the flags into 64-bit words, lowest bit first, where a set bit means alive. 65 documents
// need (65 + 63) / 64 = 2 words, and document 64 is bit 0 of the second word.
AliveSet alive_set(const std::vector<bool>& alive) {
  std::vector<std::uint64_t> words((alive.size() + 63) / 64);
  for (std::size_t d = 0; d < alive.size(); ++d)
    if (alive[d]) words[d / 64] |= 1ULL << (d % 64);
  return AliveSet::from_words(static_cast<std::uint32_t>(alive.size()), words);
}

// Builds three segments, merges them and compares each part of the result with the sources read
// back through the same helpers. The expectation comes from the source files and not from the
// generated documents, so a difference points at the merge rather than at indexing.
void merge_and_compare(std::uint64_t store_block_size, bool with_deletes, std::uint32_t seed) {
  const Index index = make_index(store_block_size);
  std::mt19937 rng(seed);
  std::vector<Segment> segments;
  std::vector<std::optional<AliveSet>> alive_sets;
  std::vector<std::vector<bool>> alive;
  for (int s = 0; s < 3; ++s) {
    std::vector<DocumentFields> docs;
    const std::uint32_t n = 50 + rng() % 250;
    for (std::uint32_t d = 0; d < n; ++d) docs.push_back(random_doc(rng));
    segments.push_back(write_segment(index, docs));
    std::vector<bool> a(n, true);
    // Segment 1 keeps all its documents even in the runs with deletes, so one merge handles
    // segments with and without an alive set.
    if (with_deletes && s != 1) {
      for (std::uint32_t d = 0; d < n; ++d) a[d] = rng() % 4 != 0;
      alive_sets.emplace_back(alive_set(a));
    } else {
      alive_sets.emplace_back();
    }
    alive.push_back(std::move(a));
  }
  // The document order a merge must produce: segment by segment, each in its old order without the
  // deleted documents. If segment 0 has 3 documents and document 1 is deleted, new ids 0 and 1 are
  // its documents 0 and 2, and new id 2 is the first document of segment 1.
  std::vector<std::pair<std::uint32_t, DocId>> new_to_old;
  for (std::uint32_t s = 0; s < 3; ++s)
    for (DocId d = 0; d < alive[s].size(); ++d)
      if (alive[s][d]) new_to_old.emplace_back(s, d);

  auto merger = open_index_merger(std::make_shared<const Schema>(index.schema()), segments, alive_sets);
  ASSERT_TRUE(merger) << merger.error().text();
  ASSERT_EQ(merger->max_doc, new_to_old.size());
  const Segment fresh = index.new_segment();
  auto serializer = SegmentSerializer::open(fresh);
  ASSERT_TRUE(serializer);
  auto count = merge_segments(*merger, std::move(*serializer));
  ASSERT_TRUE(count) << count.error().text();
  ASSERT_EQ(*count, new_to_old.size());
  const Segment merged = fresh.with_max_doc(*count);

  for (auto [field, option] : {std::pair{kBody, RecordOption::WithFreqsAndPositions}, std::pair{kNumber, RecordOption::Basic},
                               std::pair{kTag, RecordOption::Basic}}) {
    Postings expected;
    std::vector<Postings> sources;
    for (const auto& s : segments) sources.push_back(read_postings(s, field, option));
    // Expected terms are entered only when an alive document has them, so a term left with deleted
    // documents alone is absent and the merge has to drop it.
    for (DocId nd = 0; nd < new_to_old.size(); ++nd) {
      const auto [s, d] = new_to_old[nd];
      for (const auto& [term, docs] : sources[s])
        if (auto it = docs.find(d); it != docs.end()) expected[term][nd] = it->second;
    }
    EXPECT_EQ(read_postings(merged, field, option), expected) << "field " << field;
  }
  // The tag field is left out because it records no fieldnorms.
  for (std::uint32_t field : {kBody, kNumber}) {
    std::vector<std::uint8_t> expected;
    for (const auto& [s, d] : new_to_old) expected.push_back(norms_of(segments[s], field).at(d));
    EXPECT_EQ(norms_of(merged, field), expected);
  }
  std::vector<std::vector<std::vector<std::uint8_t>>> stored;
  std::vector<std::vector<std::string>> fast;
  // Sources are read in full, deleted documents included, so that they can be looked up by their
  // old ids below.
  for (std::uint32_t s = 0; s < 3; ++s) {
    stored.push_back(stored_docs(segments[s], static_cast<std::uint32_t>(alive[s].size())));
    fast.push_back(fast_values(segments[s], static_cast<std::uint32_t>(alive[s].size())));
  }
  const auto merged_stored = stored_docs(merged, *count);
  const auto merged_fast = fast_values(merged, *count);
  for (DocId nd = 0; nd < new_to_old.size(); ++nd) {
    const auto [s, d] = new_to_old[nd];
    ASSERT_EQ(merged_stored[nd], stored[s][d]) << nd;
    ASSERT_EQ(merged_fast[nd], fast[s][d]) << nd;
  }
}

TEST(SegmentMerger, MergedSegmentIsTheUnionOfAliveDocuments) {
  merge_and_compare(16384, false, 1);
  merge_and_compare(16384, true, 2);
  // Small store blocks: stores of 6 blocks or more are stacked whole when nothing is deleted.
  merge_and_compare(256, false, 3);
  merge_and_compare(256, true, 4);
}

// "gone" occurs in documents 0 and 1 and "kept" in documents 0 and 2. With only document 2 alive,
// "gone" has to vanish from the dictionary and "kept" has to shrink to one document.
TEST(SegmentMerger, FullyDeletedSegmentsAreSkippedAndTermsOfDeletedDocumentsDropped) {
  const Index index = make_index(16384);
  std::vector<DocumentFields> docs(3);
  docs[0].emplace_back(kBody, OwnedValue("gone kept"));
  docs[1].emplace_back(kBody, OwnedValue("gone"));
  docs[2].emplace_back(kBody, OwnedValue("kept"));
  const Segment a = write_segment(index, docs);
  // The same segment under a meta that counts all 3 documents as deleted; it shares the data files
  // of `a`.
  const Segment empty_by_meta(index, a.meta().with_delete_meta(3, 1));
  {  // its deletes file: three documents, none alive
    auto del = empty_by_meta.open_write(SegmentComponent::Delete);
    ASSERT_TRUE(del);
    // The document count 3 as four little-endian bytes, then one 64-bit word with no bit set, so
    // no document is alive.
    const std::vector<std::uint8_t> body = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(del->write_all(ByteSpan(body.data(), body.size())));
    ASSERT_TRUE(del->terminate());
  }
  // The list of alive sets is shorter than the list of segments: the single set belongs to `a`,
  // and the second segment brings its own deletes file.
  auto merger = open_index_merger(std::make_shared<const Schema>(index.schema()), {a, empty_by_meta},
                                  {alive_set({false, false, true})});
  ASSERT_TRUE(merger);
  // The fully deleted segment gets no reader at all, so just `a` and its one alive document count.
  EXPECT_EQ(merger->readers.size(), 1u);
  EXPECT_EQ(merger->max_doc, 1u);
  const Segment fresh = index.new_segment();
  auto count = merge_segments(*merger, std::move(*SegmentSerializer::open(fresh)));
  ASSERT_TRUE(count);
  const auto postings = read_postings(fresh.with_max_doc(*count), kBody, RecordOption::WithFreqsAndPositions);
  EXPECT_EQ(postings.count("gone"), 0u);
  ASSERT_EQ(postings.count("kept"), 1u);
  EXPECT_EQ(postings.at("kept").size(), 1u);
}

// A store whose blocks a merge would copy as they are: a changed byte in its blocks or its skip index
// fails opening the merge with data corruption naming the segment and the file, under the old checksum
// and under one made afresh for a block that no longer decodes; a meta that counts every document
// deleted against a deletes file that marks none fails it too, and nothing is thrown.
TEST(SegmentMerger, CopiedStoresAndSkippedSegmentsAreChecked) {
  const Index index = make_index(256);
  std::mt19937 rng(7);
  std::vector<DocumentFields> docs;
  for (int d = 0; d < 200; ++d) docs.push_back(random_doc(rng));
  const Segment clean = write_segment(index, docs);
  const auto store_path = clean.component_path(SegmentComponent::Store);
  // Read below the managed directory, so the copy includes the checksum footer and writing it back
  // restores the file exactly.
  const auto good = index.directory().wrapped().atomic_read(store_path);
  ASSERT_TRUE(good);
  // Opened before anything is damaged; its checkpoints and lengths tell the loops below which
  // bytes to change.
  auto intact = StoreReader::open(*clean.open_read(SegmentComponent::Store), 1);
  ASSERT_TRUE(intact);
  // With fewer than 6 blocks the store would not be stacked, and the test would no longer reach
  // the path that copies blocks.
  ASSERT_GE(intact->block_checkpoints().size(), 6u) << "the store must be stacked";
  // The skip index follows the block data, so this length is also the offset where the skip index
  // starts.
  const std::size_t blocks = intact->block_data().len();
  // The optional lets the merger be assigned inside EXPECT_NO_THROW and inspected afterwards. A
  // failed ASSERT leaves the lambda and not the test, so the remaining cases still run.
  const auto expect_refused = [&](const std::string& what) {
    std::optional<Result<IndexMerger>> merger;
    EXPECT_NO_THROW(merger = open_index_merger(std::make_shared<const Schema>(index.schema()), {clean})) << what;
    ASSERT_TRUE(merger && !*merger) << what << ", yet the merge opened";
    const QuarrixError& error = (*merger).error();
    ASSERT_EQ(error.kind(), QuarrixErrorKind::DataCorruption) << what << ": " << error.text();
    EXPECT_EQ(error.data_corruption()->filepath(), store_path) << what;
    EXPECT_NE(error.data_corruption()->comment().find(clean.id().uuid_string()), std::string::npos) << error.text();
  };
  // Two offsets lie in the block data, near its start and in its middle, and two in the skip
  // index, its second byte and its last.
  for (const std::size_t at : {std::size_t{3}, blocks / 2, blocks + 1, blocks + intact->skip_index_len() - 1}) {
    // Each round starts from the good bytes, so exactly one byte differs. XOR with a nonzero value
    // changes the byte whatever it was.
    std::vector<std::uint8_t> damaged = *good;
    damaged[at] ^= 0x5A;
    ASSERT_TRUE(index.directory().wrapped().atomic_write(store_path, ByteSpan(damaged.data(), damaged.size())));
    expect_refused("byte " + std::to_string(at) + " changed");
  }
  // The uncompressed length of a block changed, the footer's checksum made afresh: only decoding tells.
  for (const Checkpoint& c : {intact->block_checkpoints()[1], intact->block_checkpoints().back()}) {
    // Read through the segment this time, which gives the content without the checksum footer;
    // writing it with open_write and terminate() below adds a new footer that matches the damaged
    // bytes.
    auto whole = clean.open_read(SegmentComponent::Store)->read_bytes();
    std::vector<std::uint8_t> damaged(whole->as_slice().begin(), whole->as_slice().end());
    damaged[c.byte_start] ^= 0x01;
    ASSERT_TRUE(index.directory().wrapped().delete_file(store_path));
    auto out = clean.open_write(SegmentComponent::Store);
    ASSERT_TRUE(out && out->write_all(ByteSpan(damaged.data(), damaged.size())) && out->terminate());
    expect_refused("the block at byte " + std::to_string(c.byte_start) + " under a fresh checksum");
    // Restores the good file with its original footer, so the next block is tested on its own.
    ASSERT_TRUE(index.directory().wrapped().atomic_write(store_path, ByteSpan(good->data(), good->size())));
  }
  ASSERT_TRUE(index.directory().wrapped().atomic_write(store_path, ByteSpan(good->data(), good->size())));
  {
    // The restored file has to merge, which shows that the refusals came from the damage and not
    // from the segment itself.
    auto merger = open_index_merger(std::make_shared<const Schema>(index.schema()), {clean});
    ASSERT_TRUE(merger);
    auto count = merge_segments(*merger, std::move(*SegmentSerializer::open(index.new_segment())));
    ASSERT_TRUE(count) << count.error().text();
    EXPECT_EQ(*count, 200u);
  }

  // Every document deleted by the meta, none by the file: the segment is refused, not left out.
  const Segment claimed(index, clean.meta().with_delete_meta(200, 1));
  auto del = claimed.open_write(SegmentComponent::Delete);
  ASSERT_TRUE(del);
  // The count 200 in four little-endian bytes, then the alive bits: 200 documents need 4 words of
  // 64 bits, and 0xFF throughout marks each of them alive. The file therefore contradicts the meta
  // made above.
  std::vector<std::uint8_t> body = {200, 0, 0, 0};
  for (int w = 0; w < 4; ++w) body.insert(body.end(), 8, 0xFF);
  ASSERT_TRUE(del->write_all(ByteSpan(body.data(), body.size())));
  ASSERT_TRUE(del->terminate());
  auto merger = open_index_merger(std::make_shared<const Schema>(index.schema()), {claimed});
  ASSERT_FALSE(merger);
  EXPECT_EQ(merger.error().kind(), QuarrixErrorKind::DataCorruption) << merger.error().text();
}

// A merge that fails once its outputs are open (here the merged schema names a field with norms the
// source lacks) leaves none of the new segment's files.
TEST(SegmentMerger, AFailedMergeRemovesItsFiles) {
  const Index index = make_index(256);
  std::mt19937 rng(11);
  std::vector<DocumentFields> docs;
  for (int d = 0; d < 60; ++d) docs.push_back(random_doc(rng));
  const Segment clean = write_segment(index, docs);
  SchemaBuilder b;
  // The existing fields are copied first and in order, so their ids stay the same in the merged
  // schema and the added field comes after them.
  for (const FieldEntry& entry : index.schema().fields()) ASSERT_TRUE(b.add_field(FieldEntry(entry)));
  NumericOptions normed;
  normed.indexed = true;
  normed.fieldnorms = true;
  ASSERT_TRUE(b.add_field(*FieldEntry::new_u64("extra", normed)));
  auto merger = open_index_merger(std::make_shared<const Schema>(std::move(b).build()), {clean});
  // Opening accepts the larger schema; the missing fieldnorms are noticed only inside
  // merge_segments, when the serializer has already opened the output files.
  ASSERT_TRUE(merger) << merger.error().text();
  const Segment fresh = index.new_segment();
  auto count = merge_segments(*merger, std::move(*SegmentSerializer::open(fresh)));
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().kind(), QuarrixErrorKind::SchemaError) << count.error().text();
  // Goes through all components, so a file left by any stage of the failed merge is found.
  for (SegmentComponent component : kAllSegmentComponents) {
    auto there = index.directory().exists(fresh.component_path(component));
    ASSERT_TRUE(there);
    EXPECT_FALSE(*there) << fresh.component_path(component);
  }
  for (SegmentComponent component : {SegmentComponent::Store, SegmentComponent::Postings}) {
    EXPECT_TRUE(*index.directory().exists(clean.component_path(component))) << "the source stays";
  }
}

// Stores written before version 2 hold dates in microseconds; their documents are re-encoded, so a
// merged store (always version 2) reads the same instants.
TEST(SegmentMerger, VersionOneStoresAreReencoded) {
  SchemaBuilder b;
  DateOptions when;
  when.stored = true;
  ASSERT_TRUE(b.add_field(*FieldEntry::new_date("when", when)));
  const Index index = make_index(16384, std::move(b).build());
  std::vector<DocumentFields> docs;
  // The dates hold 7, 8 and 9 nanoseconds, small enough that the factor of 1000 is plain in the
  // result.
  for (std::int64_t i = 0; i < 3; ++i) docs.push_back({{0, OwnedValue(DateTime{7 + i})}});
  // Two segments with the same documents: one is turned into an old store and the other stays as a
  // control in the same merge.
  const Segment old = write_segment(index, docs);
  const Segment current = write_segment(index, docs);

  // Turn the first store into a version-1 store: the same bytes now mean microseconds.
  auto body = old.open_read(SegmentComponent::Store);
  ASSERT_TRUE(body);
  auto bytes = body->read_bytes();
  std::vector<std::uint8_t> patched(bytes->as_slice().begin(), bytes->as_slice().end());
  // The store footer is the last part of the content and begins with the version, so counting back
  // its size from the end finds that byte. Setting it to 1 changes how the dates are read and
  // leaves the documents alone.
  patched[patched.size() - DocStoreFooter::kSize] = 1;
  ASSERT_TRUE(index.directory().delete_file(old.component_path(SegmentComponent::Store)));
  auto out = old.open_write(SegmentComponent::Store);
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->write_all(patched));
  ASSERT_TRUE(out->terminate());

  auto merger = open_index_merger(std::make_shared<const Schema>(index.schema()), {old, current});
  ASSERT_TRUE(merger);
  const Segment fresh = index.new_segment();
  auto count = merge_segments(*merger, std::move(*SegmentSerializer::open(fresh)));
  ASSERT_TRUE(count) << count.error().text();
  auto store = StoreReader::open(*fresh.with_max_doc(*count).open_read(SegmentComponent::Store), 1);
  ASSERT_TRUE(store);
  ASSERT_EQ(store->doc_store_version(), kDocStoreVersion);
  for (DocId d = 0; d < 6; ++d) {
    auto fields = decode_document(store->get_document_bytes(d)->as_slice(), kDocStoreVersion);
    ASSERT_TRUE(fields);
    // Documents 0 to 2 come from the old store and 3 to 5 from the current one. Document 1 was
    // stored as 8 microseconds and must read 8000 nanoseconds; document 4 must still read 8.
    const std::int64_t nanos = 7 + d % 3;
    EXPECT_EQ((*fields)[0].second, OwnedValue(DateTime{d < 3 ? nanos * 1000 : nanos})) << d;
  }
}

// ---- JSON fields ----

Schema json_schema(RecordOption record) {
  SchemaBuilder b;
  JsonObjectOptions options;
  options.stored = true;
  options.indexing = TextFieldIndexing{record, true, "default"};
  options.fast = FastFieldTextOptions::is_enabled(true);
  // With this set, the key "b.c" in json_doc counts as the nested path b, then c.
  options.expand_dots_enabled = true;
  EXPECT_TRUE(b.add_field(*FieldEntry::new_json("doc", options)));
  return std::move(b).build();
}

// Nested objects, arrays of objects and of repeated words, numbers, booleans and dates. "common" holds
// the same number in every document: in a large segment its postings fill whole blocks, in a small
// one they are shorter than a block.
OwnedValue json_doc(std::mt19937& rng) {
  auto words = [&](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += (i ? " " : "") + (rng() % 3 == 0 ? std::string("red") : "w" + std::to_string(rng() % 20));
    return text;
  };
  OwnedObject doc;
  doc.emplace_back("title", OwnedValue(words(1 + static_cast<int>(rng() % 12))));
  doc.emplace_back("common", OwnedValue(std::uint64_t{7}));
  // From -2 to 2, so the field holds both negative and non-negative numbers.
  doc.emplace_back("n", OwnedValue(static_cast<std::int64_t>(rng() % 5) - 2));
  if (rng() % 2) doc.emplace_back("ok", OwnedValue(rng() % 2 == 0));
  // One path holds text and a number, so terms with frequencies and terms with document ids only
  // stand next to each other in the dictionary. "red" appears at least twice in each document.
  doc.emplace_back("tags", OwnedValue(OwnedArray{OwnedValue("red"), OwnedValue(words(2)), OwnedValue("red"),
                                                 OwnedValue(std::uint64_t{rng() % 3})}));
  OwnedObject deep{{"word", OwnedValue(words(3))}, {"f", OwnedValue(0.5 * static_cast<double>(rng() % 4))}};
  doc.emplace_back("meta", OwnedValue(OwnedObject{{"deep", OwnedValue(std::move(deep))},
                                                  {"when", OwnedValue(DateTime{static_cast<std::int64_t>(rng() % 3) * 1000000000})}}));
  // Both objects add to the path items, a: "x y x" and "x" together give the term "x" a frequency
  // of 3 in each document.
  doc.emplace_back("items", OwnedValue(OwnedArray{OwnedValue(OwnedObject{{"a", OwnedValue("x y x")}}),
                                                  OwnedValue(OwnedObject{{"a", OwnedValue("x")}, {"b.c", OwnedValue(true)}})}));
  return OwnedValue(std::move(doc));
}

// The raw section of one field, for comparisons that should also notice a different encoding of
// equal postings.
std::vector<std::uint8_t> section_bytes(const Segment& segment, SegmentComponent component, std::uint32_t field) {
  auto file = CompositeFile::open(*segment.open_read(component));
  auto bytes = (**file->open_read(field)).read_bytes();
  return {bytes->as_slice().begin(), bytes->as_slice().end()};
}

// Merges `segments` (with their alive sets) into a new segment of `index`; none on failure.
std::optional<Segment> merge_into(const Index& index, const std::vector<Segment>& segments,
                                  std::vector<std::optional<AliveSet>> alive) {
  auto merger = open_index_merger(std::make_shared<const Schema>(index.schema()), segments, std::move(alive));
  EXPECT_TRUE(merger) << merger.error().text();
  // EXPECT_TRUE does not stop the function, so a failed open returns here before the result is
  // dereferenced. Callers assert on the returned optional.
  if (!merger) return std::nullopt;
  const Segment fresh = index.new_segment();
  auto count = merge_segments(*merger, std::move(*SegmentSerializer::open(fresh)));
  EXPECT_TRUE(count) << count.error().text();
  if (!count) return std::nullopt;
  return fresh.with_max_doc(*count);
}

// Compares field 0, the only field of the JSON schema, in the three files that make up its
// inverted index.
void expect_same_inverted_index(const Segment& a, const Segment& b) {
  for (const auto component : {SegmentComponent::Terms, SegmentComponent::Postings, SegmentComponent::Positions})
    EXPECT_EQ(section_bytes(a, component, 0), section_bytes(b, component, 0)) << static_cast<int>(component);
}

// Segments of 300, 9 and 140 documents of one JSON field, merged: its text terms keep their frequencies
// and positions, its other values stay document ids only, whatever the field records, and whether
// their postings fill blocks in one segment and not in another.
TEST(SegmentMerger, JsonFieldsKeepEachTermsRecordOption) {
  for (const RecordOption record : {RecordOption::WithFreqsAndPositions, RecordOption::WithFreqs, RecordOption::Basic}) {
    SCOPED_TRACE(static_cast<int>(record));
    const Index index = make_index(16384, json_schema(record));
    // Seeded anew for each record option, so the three rounds index the same documents and differ
    // only in what is recorded.
    std::mt19937 rng(11);
    std::vector<std::vector<DocumentFields>> docs;
    std::vector<Segment> segments;
    for (const std::uint32_t n : {300u, 9u, 140u}) {
      auto& segment_docs = docs.emplace_back();
      for (std::uint32_t d = 0; d < n; ++d) segment_docs.push_back({{0, json_doc(rng)}});
      segments.push_back(write_segment(index, segment_docs));
    }

    // Without deletes the merged field is byte for byte the one written for all documents at once.
    std::vector<DocumentFields> all;
    for (const auto& segment_docs : docs) all.insert(all.end(), segment_docs.begin(), segment_docs.end());
    // A segment merged alone, whose every term is shorter than a block, is the segment itself.
    const auto alone = merge_into(index, {segments[1]}, {});
    ASSERT_TRUE(alone);
    expect_same_inverted_index(*alone, segments[1]);
    // The documents are in the order in which the merge numbers them, segment after segment, so
    // document ids agree and the bytes can be compared directly.
    const Segment whole = write_segment(index, all);
    const auto merged_or_none = merge_into(index, segments, {});
    ASSERT_TRUE(merged_or_none);
    const Segment& merged = *merged_or_none;
    expect_same_inverted_index(merged, whole);
    const Postings merged_postings = read_postings(merged, 0, record, true);
    EXPECT_EQ(merged_postings, read_postings(whole, 0, record, true));
    // The oracle itself holds what the documents hold: a repeated word with its frequency and gaps.
    ASSERT_TRUE(merged_postings.count(std::string("items\x01" "a") + '\0' + "sx"));
    // The literal is split before "a" because that letter is a hex digit and would otherwise
    // become part of the escape.
    const auto& x = merged_postings.at(std::string("items\x01" "a") + '\0' + "sx");
    // The term is in each of the 300 + 9 + 140 = 449 documents.
    EXPECT_EQ(x.size(), all.size());
    if (record == RecordOption::WithFreqsAndPositions) EXPECT_EQ(x.at(0).first, 3u);

    // With deletes: the postings of a segment written from the alive documents.
    std::mt19937 pick(5);
    std::vector<std::optional<AliveSet>> alive_sets;
    std::vector<DocumentFields> alive_docs;
    for (std::size_t s = 0; s < docs.size(); ++s) {
      std::vector<bool> alive(docs[s].size(), true);
      for (std::size_t d = 0; d < alive.size(); ++d) {
        // Segment 1 loses nothing but still gets an alive set with all bits set, unlike the runs
        // above, which pass none. The other two lose about a third of their documents.
        if (s != 1) alive[d] = pick() % 3 != 0;
        // Collected in the order of the merge, so a segment written from this list has the same
        // document ids as the merged one.
        if (alive[d]) alive_docs.push_back(docs[s][d]);
      }
      alive_sets.emplace_back(alive_set(alive));
    }
    const Segment kept = write_segment(index, alive_docs);
    const auto merged_alive = merge_into(index, segments, alive_sets);
    ASSERT_TRUE(merged_alive);
    // Compares the decoded postings and not the raw sections, so this asks for equal documents,
    // frequencies and gaps.
    EXPECT_EQ(read_postings(*merged_alive, 0, record, true), read_postings(kept, 0, record, true));
  }
}

}  // namespace
}  // namespace quarrix
