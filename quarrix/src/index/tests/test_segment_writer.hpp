#pragma once
// Test-only writer of small segments from their parts, through the landed low-level writers.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quarrix/common/doc_id.hpp"
#include "quarrix/src/index/index.hpp"
#include "quarrix/src/postings/record_option.hpp"

namespace quarrix::testing {

struct TestTermField {
  std::uint32_t field = 0;
  RecordOption option = RecordOption::Basic;
  std::map<std::string, std::vector<DocId>> terms;  // every document with term frequency 1
  std::uint64_t total_tokens = 0;
  bool positions_section = true;
  bool termdict_section = true;
  // Bytes of the dictionary section; defaults to a real dictionary ending in type word 1.
  std::optional<std::vector<std::uint8_t>> raw_termdict;
};

struct TestDeletes {
  std::uint32_t num_deleted = 0;
  Opstamp opstamp = 0;
  std::vector<std::uint8_t> body;  // bit count and words
};

struct TestSegment {
  std::uint32_t max_doc = 0;
  std::vector<TestTermField> fields;
  std::map<std::uint32_t, std::vector<std::uint8_t>> fieldnorms;
  std::vector<std::pair<std::string, std::vector<std::string>>> str_columns;  // name, value per doc
  std::optional<TestDeletes> deletes;
  std::set<SegmentComponent> left_out;
  std::map<SegmentComponent, std::vector<std::uint8_t>> raw_components;  // replace a component's body
};

// The body of a deletes file.
std::vector<std::uint8_t> deletes_body(std::uint32_t bit_count, const std::vector<std::uint64_t>& words);
// Sections keyed by field number (sub-index 0), with their table of contents.
std::vector<std::uint8_t> composite_body(const std::map<std::uint32_t, std::vector<std::uint8_t>>& sections);

// Writes the segment's files; the meta is not committed.
SegmentMeta write_test_segment(const Index& index, const TestSegment& spec);
// Writes the deletes file (opstamp 1) marking `deleted` among the segment's max_doc documents and
// returns the meta that names it; `meta` unchanged when nothing is deleted.
SegmentMeta write_segment_deletes(const Index& index, SegmentMeta meta, const std::vector<DocId>& deleted);
// Writes meta.json listing `segments`.
void commit_segments(const Index& index, const std::vector<SegmentMeta>& segments, Opstamp opstamp);

}  // namespace quarrix::testing
