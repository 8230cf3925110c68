#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "platform/arrow/c_data_export.hpp"
#include "platform/arrow/c_data_import.hpp"
#include "platform/arrow/c_stream.hpp"
#include "platform/arrow/tests/sample_batches.hpp"

namespace plat::arrow {
namespace {

using testing::finished;

// Wraps the release callback of an exported structure so that its calls are counted.
template <typename T>
struct CountingRelease {
  static inline int calls = 0;
  struct Original {
    void (*release)(T*);
    void* private_data;
  };
  static void install(T* c) {
    c->private_data = new Original{c->release, c->private_data};
    c->release = &release;
  }
  static void release(T* c) {
    ++calls;
    auto* original = static_cast<Original*>(c->private_data);
    c->release = original->release;
    c->private_data = original->private_data;
    delete original;
    c->release(c);
  }
};

TEST(ArrowCData, SchemaRoundTrip) {
  auto schema = make_schema(
      {
          Field("ts", timestamp(TimeUnit::Nanosecond, "Europe/Paris"), false, {{"unit", "ns"}, {"", "empty key"}}),
          Field("nested", struct_({Field("inner", list(Field("x", uint16(), false)))})),
          Field("m", map(utf8(), boolean(), true)),
          Field("blob", binary()),
          Field("nothing", null()),
      },
      {{"table", "t1"}});
  ArrowSchema c{};
  export_schema(*schema, &c);
  EXPECT_STREQ(c.format, "+s");
  EXPECT_STREQ(c.children[0]->format, "tsn:Europe/Paris");
  EXPECT_EQ(c.children[0]->flags & ARROW_FLAG_NULLABLE, 0);
  EXPECT_STREQ(c.children[2]->format, "+m");
  EXPECT_EQ(c.children[2]->flags, ARROW_FLAG_NULLABLE | ARROW_FLAG_MAP_KEYS_SORTED);

  CountingRelease<ArrowSchema>::calls = 0;
  CountingRelease<ArrowSchema>::install(&c);
  auto imported = import_schema(&c);
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(CountingRelease<ArrowSchema>::calls, 1);
  EXPECT_EQ(c.release, nullptr);
  EXPECT_EQ(**imported, *schema);
}

TEST(ArrowCData, BatchRoundTripSharesMemoryUntilReleased) {
  auto batch = testing::sample_batches()[0];
  ArrowArray array{};
  ArrowSchema schema{};
  export_record_batch(*batch, &array, &schema);
  EXPECT_EQ(array.length, 4);
  EXPECT_EQ(array.n_children, 13);

  CountingRelease<ArrowArray>::calls = 0;
  CountingRelease<ArrowArray>::install(&array);
  auto imported = import_record_batch(&array, &schema);
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(array.release, nullptr);
  EXPECT_TRUE((*imported)->equals(*batch)) << (*imported)->to_string();
  // The imported batch points into the exported buffers, so the producer keeps them alive.
  EXPECT_EQ((*imported)->column(0).data()->buffers[2]->data(), batch->column(0).data()->buffers[2]->data());
  EXPECT_EQ(CountingRelease<ArrowArray>::calls, 0);

  std::weak_ptr<const ArrayData> column = batch->column(0).data();
  batch.reset();
  EXPECT_FALSE(column.expired());
  imported->reset();
  EXPECT_EQ(CountingRelease<ArrowArray>::calls, 1);
  EXPECT_TRUE(column.expired());
}

TEST(ArrowCData, SlicedArraysKeepTheirOffset) {
  auto batch = testing::sample_batches()[0];
  for (std::size_t k = 0; k < batch->num_columns(); ++k) {
    auto sliced = batch->column(k).slice(1, 3);
    ArrowArray c{};
    export_array(sliced, &c);
    EXPECT_EQ(c.offset, 1);
    auto imported = import_array(&c, sliced.type());
    ASSERT_TRUE(imported) << imported.error().message();
    EXPECT_TRUE(imported->equals(sliced)) << imported->to_string() << " vs " << sliced.to_string();
  }
}

TEST(ArrowCData, ConsumerMayMoveChildrenOut) {
  auto batch = testing::sample_batches()[0];
  std::weak_ptr<const ArrayData> first = batch->column(0).data();
  std::weak_ptr<const ArrayData> second = batch->column(1).data();
  ArrowArray parent{};
  export_record_batch(*batch, &parent);
  batch.reset();

  ArrowArray moved = *parent.children[0];
  parent.children[0]->release = nullptr;
  parent.release(&parent);
  EXPECT_EQ(parent.release, nullptr);
  EXPECT_TRUE(second.expired());
  EXPECT_FALSE(first.expired());
  moved.release(&moved);
  EXPECT_TRUE(first.expired());
}

// A hand-made producer array: 3 Int32 values, released through a counter.
int hand_made_releases = 0;
void release_hand_made(ArrowArray* array) {
  ++hand_made_releases;
  array->release = nullptr;
}

struct BadArrayCase {
  const char* name;
  void (*spoil)(ArrowArray&);
  const char* error;
};

TEST(ArrowCData, RefusesMalformedArraysAndStillReleasesThem) {
  static const std::int32_t values[3] = {1, 2, 3};
  static const void* buffers[2] = {nullptr, values};
  const BadArrayCase cases[] = {
      {"valid", [](ArrowArray&) {}, nullptr},
      {"wrong buffer count", [](ArrowArray& a) { a.n_buffers = 3; }, "Int32 array with 3 buffers"},
      {"negative length", [](ArrowArray& a) { a.length = -1; }, "bad length or offset"},
      {"nulls without a bitmap", [](ArrowArray& a) { a.null_count = 1; }, "nulls without a validity bitmap"},
      {"no values", [](ArrowArray& a) { a.buffers = nullptr; }, "buffers"},
  };
  for (const auto& c : cases) {
    hand_made_releases = 0;
    ArrowArray array{3, 0, 0, 2, 0, buffers, nullptr, nullptr, release_hand_made, nullptr};
    c.spoil(array);
    {
      auto imported = import_array(&array, int32());
      if (c.error == nullptr) {
        ASSERT_TRUE(imported) << c.name << ": " << imported.error().message();
        EXPECT_EQ(imported->to_string(), "[1, 2, 3]");
      } else {
        ASSERT_FALSE(imported) << c.name;
        EXPECT_NE(imported.error().message().find(c.error), std::string::npos)
            << c.name << ": " << imported.error().message();
      }
    }
    EXPECT_EQ(hand_made_releases, 1) << c.name;
  }
}

TEST(ArrowCData, RefusesUnsupportedFormats) {
  auto field = Field("d", int32());
  for (const char* format : {"d:10,2", "tdD", "ts", "+w:2", ""}) {
    ArrowSchema c{};
    export_field(field, &c);
    c.format = format;  // the export's own string is freed by its release
    auto imported = import_field(&c);
    EXPECT_FALSE(imported) << format;
    EXPECT_EQ(c.release, nullptr);
  }
}

TEST(ArrowCStream, ExportsBatchesInOrderThenTheEnd) {
  auto batches = testing::sample_batches();
  ArrowArrayStream stream{};
  export_stream(batches[0]->schema(), batches, &stream);
  auto reader = CStreamReader::open(&stream);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(stream.release, nullptr);
  EXPECT_EQ(*reader->schema(), *batches[0]->schema());
  for (const auto& expected : batches) {
    auto batch = reader->next();
    ASSERT_TRUE(batch && *batch);
    EXPECT_TRUE((*batch)->equals(*expected));
  }
  auto end = reader->next();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, nullptr);
}

TEST(ArrowCStream, GeneratorErrorsReachTheConsumer) {
  auto batches = testing::sample_batches();
  auto other = testing::make_batch(make_schema({Field("x", int32())}), {[] {
                            Int32Builder builder;
                            builder.append(1);
                            return finished(builder);
                          }()});
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> alive = token;
  int call = 0;
  ArrowArrayStream stream{};
  export_stream(batches[0]->schema(),
                [&, token]() -> Result<RecordBatchPtr> {
                  switch (call++) {
                    case 0: return batches[0];
                    case 1: return other;
                    default: return fail("disk on fire");
                  }
                },
                &stream);
  token.reset();
  {
    auto reader = CStreamReader::open(&stream);
    ASSERT_TRUE(reader);
    EXPECT_TRUE(reader->next());
    auto mismatch = reader->next();
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().message(),
              "failed to read the next record batch: record batch schema does not match the stream schema");
    auto failure = reader->next();
    ASSERT_FALSE(failure);
    EXPECT_EQ(failure.error().message(), "failed to read the next record batch: disk on fire");
    EXPECT_FALSE(alive.expired());
  }
  EXPECT_TRUE(alive.expired());  // the reader released the stream, which dropped the generator
}

TEST(ArrowCStream, RawConsumerSeesErrnoAndEnd) {
  ArrowArrayStream stream{};
  export_stream(testing::sample_schema(), std::vector<RecordBatchPtr>{}, &stream);
  ArrowSchema schema{};
  ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
  schema.release(&schema);
  ArrowArray array{};
  array.release = release_hand_made;  // must be overwritten with "end"
  ASSERT_EQ(stream.get_next(&stream, &array), 0);
  EXPECT_EQ(array.release, nullptr);
  EXPECT_EQ(stream.get_last_error(&stream), nullptr);
  stream.release(&stream);
  EXPECT_EQ(stream.release, nullptr);
}

TEST(ArrowCStream, ProducerErrorsMapToErrnoCodesByKind) {
  const struct {
    ErrorKind kind;
    int code;
  } cases[] = {{ErrorKind::Io, 5}, {ErrorKind::Unsupported, 78}, {ErrorKind::Other, 22}, {ErrorKind::InvalidInput, 22}};
  for (const auto& c : cases) {
    ArrowArrayStream stream{};
    export_stream(testing::sample_schema(), [kind = c.kind]() -> Result<RecordBatchPtr> { return fail("no batch", kind); },
                  &stream);
    ArrowArray array{};
    EXPECT_EQ(stream.get_next(&stream, &array), c.code);
    EXPECT_STREQ(stream.get_last_error(&stream), "no batch");
    stream.release(&stream);
    EXPECT_EQ(stream.get_next, nullptr);
    EXPECT_EQ(stream.release, nullptr);
  }
}

}  // namespace
}  // namespace plat::arrow
