#pragma once
// The query for the documents that hold at least one value in a fast field (for a JSON field,
// optionally in any of its sub-paths).

#include <string>
#include <vector>

#include "quarrix/columnar/column_index/column_index.hpp"
#include "quarrix/src/query/query.hpp"

namespace quarrix {

class ExistsQuery final : public Query {
 public:
  ExistsQuery(std::string field_name, bool json_subpaths)
      : field_name_(std::move(field_name)), json_subpaths_(json_subpaths) {}

  std::unique_ptr<Query> clone_query() const override {
    return std::make_unique<ExistsQuery>(field_name_, json_subpaths_);
  }
  std::string fmt() const override;
  Result<std::unique_ptr<QueryWeight>> weight(const ScoringMode& mode) const override;

 private:
  std::string field_name_;
  bool json_subpaths_;
};

class ExistsWeight final : public QueryWeight {
 public:
  ExistsWeight(std::string field_name, bool json_subpaths, char type_code)
      : field_name_(std::move(field_name)), json_subpaths_(json_subpaths), type_code_(type_code) {}

  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader, Score boost) const override;
  Result<ScoreExplanation> explain(const SegmentReader& reader, DocId doc) const override;

 private:
  std::string field_name_;
  bool json_subpaths_;
  char type_code_;
};

// The documents with a value in any of a few columns, probed one document at a time.
class ExistsDocSet final : public Scorer {
 public:
  ExistsDocSet(std::vector<columnar::ColumnIndex> columns, std::uint32_t max_doc, Score boost)
      : columns_(std::move(columns)), max_doc_(max_doc), boost_(boost) {
    doc_ = next_match(0);
  }

  DocId advance() override { return doc_ = doc_ == TERMINATED_DOC ? TERMINATED_DOC : next_match(doc_ + 1); }
  DocId seek(DocId target) override { return doc_ = doc_ >= target ? doc_ : next_match(target); }
  DocId doc() const override { return doc_; }
  std::uint32_t size_hint() const override { return 0; }
  std::uint64_t cost() const override { return 0; }
  Score score() override { return boost_; }

 private:
  DocId next_match(DocId from) const;

  std::vector<columnar::ColumnIndex> columns_;
  DocId doc_ = TERMINATED_DOC;
  std::uint32_t max_doc_;
  Score boost_;
};

}  // namespace quarrix
