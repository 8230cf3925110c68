#pragma once
// Test support: an index in memory with one field of every kind the result columns cover, written
// segment by segment through the engine's segment writer, with optional deletes.

#include <cstdint>
#include <memory>
#include <vector>

#include "quarrix/src/index/index.hpp"
#include "quarrix/src/index/searcher.hpp"
#include "quarrix/src/schema/value_codec.hpp"

namespace quarrix::client::testing {

// Field ids of the schema.
enum ResultField : std::uint32_t {
  kTitle = 0,  // text: indexed with positions, stored, fast
  kBody = 1,   // text: indexed, stored, not fast
  kId = 2,     // text: raw tokenizer, stored, fast
  kSize = 3,   // u64: indexed, stored, fast
  kDelta = 4,  // i64: stored, fast
  kRatio = 5,  // f64: stored, fast
  kFlag = 6,   // bool: stored, fast
  kWhen = 7,   // date (nanosecond precision): stored, fast
  kBlob = 8,   // bytes: stored, fast
  kMeta = 9,   // JSON object: stored, indexed
  kNote = 10,  // u64: stored only
};

Schema result_schema();

class ResultIndex {
 public:
  explicit ResultIndex(Schema schema = result_schema());

  // One new segment of `docs`; the listed documents are deleted.
  void add_segment(const std::vector<DocumentFields>& docs, const std::vector<DocId>& deleted = {});
  // Overwrites one byte of the document store of segment `segment` (an index into the segments added),
  // counted from the start of its file.
  void corrupt_store(std::size_t segment, std::size_t offset, std::uint8_t value);
  // The size of that store file.
  std::size_t store_size(std::size_t segment) const;
  // Commits the segments so far and opens a searcher over them.
  Searcher searcher();

  const Index& index() const { return *index_; }

 private:
  std::unique_ptr<Index> index_;
  std::vector<SegmentMeta> segments_;
};

// `n` documents whose body is "common" plus `word`, with title "t<first + k>" and size first + k.
std::vector<DocumentFields> plain_docs(std::uint32_t n, std::uint32_t first = 0, const std::string& word = "w");

}  // namespace quarrix::client::testing
