#pragma once
// Test support for the index writer: an on-disk index with a unique key, a tag and a text body per
// document, and the keys that committed state shows. Documents and terms live in separate translation
// units (their value types cannot share one).
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "quarrix/src/index/index.hpp"
#include "quarrix/src/indexer/index_writer.hpp"

namespace quarrix::testing {

inline constexpr std::uint32_t kKeyField = 0;
inline constexpr std::uint32_t kTagField = 1;
inline constexpr std::uint32_t kBodyField = 2;

// Creates a new index in `folder` (which must exist and be empty).
Index create_test_index(const std::filesystem::path& folder);
// Opens the index in `folder` afresh, reading its committed meta.json.
Index open_test_index(const std::filesystem::path& folder);

Opstamp add_test_doc(IndexWriter& writer, std::uint64_t key, std::uint64_t tag, const std::string& body);
Opstamp delete_tag(IndexWriter& writer, std::uint64_t tag);
Opstamp delete_key(IndexWriter& writer, std::uint64_t key);
// Deletes through the query interface: every document whose body holds `word`.
Result<Opstamp> delete_body_word(IndexWriter& writer, const std::string& word);

// The keys below `key_bound` that the committed segments of the index in `folder` hold alive, each key
// counted by a term query over every segment (a key seen twice is reported as a failure).
std::set<std::uint64_t> visible_keys(const std::filesystem::path& folder, std::uint64_t key_bound);
// Alive documents holding `word` in their body, over the committed segments.
std::uint64_t count_body_word(const std::filesystem::path& folder, const std::string& word);

}  // namespace quarrix::testing
