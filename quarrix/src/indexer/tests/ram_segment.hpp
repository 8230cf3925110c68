#pragma once
// Test support for the segment writer: a fresh in-memory index with one new segment and a writer for it.

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "quarrix/src/directory/managed_directory.hpp"
#include "quarrix/src/directory/ram_directory.hpp"
#include "quarrix/src/index/index.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/indexer/segment_writer.hpp"

namespace quarrix::testing {

struct RamSegment {
  Index index;
  Segment segment;
  std::unique_ptr<SegmentWriter> writer;
};

inline RamSegment open_ram_segment(Schema schema) {
  auto dir = ManagedDirectory::wrap(std::make_unique<RamDirectory>());
  EXPECT_TRUE(dir);
  IndexMeta meta;
  meta.schema = std::move(schema);
  EXPECT_TRUE(save_new_index_meta(meta.schema, meta.index_settings, *dir));
  Index index = Index::from_parts(std::move(*dir), meta, SegmentMetaInventory());
  Segment segment = index.new_segment();
  auto writer = SegmentWriter::create_for_segment(8 << 20, segment);
  EXPECT_TRUE(writer);
  return RamSegment{std::move(index), std::move(segment), std::move(*writer)};
}

}  // namespace quarrix::testing
