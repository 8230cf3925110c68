#pragma once
// Test-only index in memory whose segments are written by the segment writer, with optional deletes,
// and a small top-k collector for the pruning loops.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <limits>
#include <string>
#include <variant>

#include "quarrix/src/index/index.hpp"
#include "quarrix/src/query/doc_set.hpp"

namespace quarrix {
class Searcher;
}

namespace quarrix::testing {

// A field value of a test document (the document-value types cannot share a translation unit with
// the term types, so tests describe documents with these).
struct TestIp {
  std::array<std::uint8_t, 16> octets{};
};
using TestScalar = std::variant<std::string, std::uint64_t, std::int64_t, double, bool, TestIp>;
// A JSON object of scalar values (keys may nest with dots only where the field expands them).
struct TestObject {
  std::vector<std::pair<std::string, TestScalar>> entries;
};
// Several values of one field in one document.
struct TestArray {
  std::vector<TestScalar> values;
};
using TestValue = std::variant<std::string, std::uint64_t, std::int64_t, double, bool, TestIp, TestObject, TestArray>;
using TestDoc = std::vector<std::pair<std::uint32_t, TestValue>>;

class TestIndex {
 public:
  // Text fields may use the built-in tokenizers and "ws" (whitespace, no lower-casing).
  explicit TestIndex(Schema schema);

  // One new segment of `docs`; the listed documents are marked deleted.
  void add_segment(const std::vector<TestDoc>& docs, const std::vector<DocId>& deleted = {});
  // Commits the segments so far and opens a searcher over them.
  std::unique_ptr<Searcher> searcher();

  const Index& index() const { return *index_; }

 private:
  void commit();
  std::unique_ptr<Index> index_;
  std::vector<SegmentMeta> segments_;
};

// Keeps the k best (score, doc) pairs; as a pruning callback it returns the k-th best score once k
// documents are held.
class TopK {
 public:
  explicit TopK(std::size_t k) : k_(k) {}
  Score operator()(DocId doc, Score score) {
    hits_.emplace_back(score, doc);
    std::sort(hits_.begin(), hits_.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    if (hits_.size() > k_) hits_.pop_back();
    return threshold();
  }
  Score threshold() const { return hits_.size() < k_ ? -std::numeric_limits<Score>::infinity() : hits_.back().first; }
  std::vector<Score> scores() const {
    std::vector<Score> out;
    for (const auto& h : hits_) out.push_back(h.first);
    return out;
  }
  const std::vector<std::pair<Score, DocId>>& hits() const { return hits_; }

 private:
  std::size_t k_;
  std::vector<std::pair<Score, DocId>> hits_;
};

}  // namespace quarrix::testing
