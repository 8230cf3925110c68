/*
 * Builds the index that the reader tests start from: a directory is wrapped as managed, a fixed
 * schema of five fields is saved to a new meta.json, and an Index is assembled over both. The
 * constants number the fields in the order in which reader_schema() adds them, so the two have to
 * change together.
 */
#pragma once
// A schema and an in-memory index shared by the reader tests.
#include <memory>

#include <gtest/gtest.h>

#include "quarrix/src/directory/ram_directory.hpp"
#include "quarrix/src/index/index.hpp"
#include "quarrix/src/index/meta_file.hpp"

namespace quarrix::testing {

// Field numbers of the fixture schema.
inline constexpr std::uint32_t kBody = 0;    // text, freqs, norms
inline constexpr std::uint32_t kTitle = 1;   // text, not indexed
inline constexpr std::uint32_t kCount = 2;   // u64, indexed
inline constexpr std::uint32_t kTag = 3;     // text, fast only
inline constexpr std::uint32_t kPhrase = 4;  // text, positions

inline Schema reader_schema() {
  SchemaBuilder b;
  TextOptions freqs;
  freqs.indexing = TextFieldIndexing{RecordOption::WithFreqs, true, "default"};
  TextOptions positions;
  positions.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  TextOptions fast_tag;
  fast_tag.fast = FastFieldTextOptions::is_enabled(true);
  NumericOptions indexed;
  indexed.indexed = true;
  EXPECT_TRUE(b.add_field(FieldEntry::new_text("body", freqs).value()));
  // Default options leave indexing off, so term lookups on this field count zero.
  EXPECT_TRUE(b.add_field(FieldEntry::new_text("title", TextOptions{}).value()));
  EXPECT_TRUE(b.add_field(FieldEntry::new_u64("count", indexed).value()));
  EXPECT_TRUE(b.add_field(FieldEntry::new_text("tag", fast_tag).value()));
  EXPECT_TRUE(b.add_field(FieldEntry::new_text("phrase", positions).value()));
  return std::move(b).build();
}

inline Index index_over(std::unique_ptr<Directory> directory) {
  auto dir = ManagedDirectory::wrap(std::move(directory));
  EXPECT_TRUE(dir);
  IndexMeta meta;
  meta.schema = reader_schema();
  // Saved before the directory is moved into the Index, because segment lists are later read from
  // this file and not from `meta`.
  EXPECT_TRUE(save_new_index_meta(meta.schema, meta.index_settings, *dir));
  return Index::from_parts(std::move(*dir), meta, SegmentMetaInventory());
}

inline Index ram_index() { return index_over(std::make_unique<RamDirectory>()); }

}  // namespace quarrix::testing
