/*
 * Builds an in-memory index for tests by sending described documents through the segment writer.
 * The constructor saves the schema to a RAM directory and opens the index on it. Each
 * `add_segment` converts the test values to owned values, writes and finishes one segment, and
 * appends its meta to `segments_`. Nothing is published until `commit` hands over that list. A
 * failing step throws through `check`, so tests needn't inspect results during set-up.
 */
#include "quarrix/src/query/tests/test_index.hpp"

#include <stdexcept>

#include "quarrix/src/directory/ram_directory.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/index/tests/test_segment_writer.hpp"
#include "quarrix/src/indexer/segment_finisher.hpp"
#include "quarrix/src/indexer/segment_writer.hpp"
#include "quarrix/src/store/store_writer.hpp"
#include "quarrix/src/tokenizer/whitespace_tokenizer.hpp"

namespace quarrix::testing {
namespace {

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("test index: " + what);
}

// TestIp is the one alternative that needs its own branch, to wrap the octets in an IpAddr; the
// others construct an OwnedValue directly.
OwnedValue scalar_value(const TestScalar& v) {
  return std::visit(
      [](const auto& x) -> OwnedValue {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, TestIp>) {
          return OwnedValue(IpAddr{x.octets});
        } else {
          return OwnedValue(x);
        }
      },
      v);
}

// Objects and arrays hold scalars only, so one level of conversion is enough.
OwnedValue owned_value(const TestValue& v) {
  return std::visit(
      [](const auto& x) -> OwnedValue {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, TestObject>) {
          OwnedObject o;
          for (const auto& [k, value] : x.entries) o.emplace_back(k, scalar_value(value));
          return OwnedValue(std::move(o));
        } else if constexpr (std::is_same_v<T, TestArray>) {
          OwnedArray a;
          for (const auto& value : x.values) a.push_back(scalar_value(value));
          return OwnedValue(std::move(a));
        } else {
          // A plain alternative is put back into a TestScalar so that `scalar_value` stays the
          // single place that converts scalars.
          return scalar_value(TestScalar(x));
        }
      },
      v);
}

}  // namespace

TestIndex::TestIndex(Schema schema) {
  auto dir = ManagedDirectory::wrap(std::make_unique<RamDirectory>());
  check(dir.has_value(), "directory");
  IndexMeta meta;
  meta.schema = std::move(schema);
  // Must run before the next line, which moves the directory into the index.
  check(save_new_index_meta(meta.schema, meta.index_settings, *dir).has_value(), "meta");
  index_ = std::make_unique<Index>(Index::from_parts(std::move(*dir), meta, SegmentMetaInventory()));
}

void TestIndex::add_segment(const std::vector<TestDoc>& test_docs, const std::vector<DocId>& deleted) {
  std::vector<DocumentFields> docs;
  for (const TestDoc& td : test_docs) {
    DocumentFields fields;
    for (const auto& [field, value] : td) {
      fields.emplace_back(field, owned_value(value));
    }
    docs.push_back(std::move(fields));
  }
  Segment segment = index_->new_segment();
  TokenizerManager tokenizers = TokenizerManager::with_default_tokenizers();
  // Registered before the writer is created, because the writer gets this manager and the test
  // schemas name "ws" as their tokenizer.
  tokenizers.register_tokenizer("ws", TextAnalyzer(std::make_unique<WhitespaceTokenizer>()));
  auto store_file = segment.open_write(SegmentComponent::Store);
  check(store_file.has_value(), "store");
  auto store = std::make_unique<StoreWriter>(std::move(*store_file), Compressor::None, 16384, false);
  auto writer = SegmentWriter::create(index_->schema(), tokenizers, std::move(store));
  check(writer.has_value(), "writer");
  for (std::size_t i = 0; i < docs.size(); ++i) {
    auto st = (*writer)->add_document(i, docs[i]);
    check(st.has_value(), "add_document");
  }
  auto st = finish_segment(**writer, segment);
  // The error text is read only on failure, since the argument is evaluated even when the check
  // passes.
  check(st.has_value(), st ? "" : st.error().text());
  // The document count includes the deleted ones: 300 documents with 60 deleted still give 300.
  // The meta that comes back from writing the deletes is the one to keep for the commit.
  segments_.push_back(write_segment_deletes(
      *index_, segment.meta().with_max_doc(static_cast<std::uint32_t>(docs.size())), deleted));
}

// Passes the whole list each time, so segments from an earlier commit stay in the index.
void TestIndex::commit() { commit_segments(*index_, segments_, 1); }

}  // namespace quarrix::testing
