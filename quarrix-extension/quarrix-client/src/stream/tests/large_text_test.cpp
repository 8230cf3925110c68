// Text columns have 32-bit offsets: a batch whose text passes 2^31 - 1 bytes is an error, not a batch.

#include <gtest/gtest.h>

#include "quarrix-extension/quarrix-client/src/stream/batch_reader.hpp"
#include "quarrix-extension/quarrix-client/src/stream/tests/result_index.hpp"
#include "quarrix/src/query/all_query.hpp"

namespace quarrix::client {
namespace {

TEST(LargeText, TextOverTheOffsetLimitInOneBatchIsAnError) {
  SchemaBuilder b;
  TextOptions stored_only;
  stored_only.stored = true;
  ASSERT_TRUE(b.add_field(*FieldEntry::new_text("big", stored_only)));
  testing::ResultIndex index(std::move(b).build());
  // Three documents of 716 MB: 2,148,000,000 bytes in all, just past 2^31 - 1.
  const std::string text(716'000'000, 'x');
  {
    std::vector<DocumentFields> docs(3);
    for (auto& doc : docs) doc.emplace_back(0, OwnedValue(text));
    index.add_segment(docs);
  }
  const Searcher searcher = index.searcher();
  auto reader = QuarrixBatchReader::create(searcher, AllQuery(), std::vector<std::string>{"big"}, std::nullopt, false,
                                           false);
  ASSERT_TRUE(reader);
  auto batch = reader->next_batch();
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().error.kind(), QuarrixErrorKind::InternalError);
  EXPECT_EQ(batch.error().error.message().rfind("internal panic: ", 0), 0U) << batch.error().error.message();

  // Two of them fit.
  auto limited = QuarrixBatchReader::create(searcher, AllQuery(), std::vector<std::string>{"big"}, 2, false, false);
  ASSERT_TRUE(limited);
  auto fits = limited->next_batch();
  ASSERT_TRUE(fits) << fits.error().text();
  EXPECT_EQ((*fits)->num_rows(), 2);
}

}  // namespace
}  // namespace quarrix::client
