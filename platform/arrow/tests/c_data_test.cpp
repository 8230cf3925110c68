/*
 * Exercises the Arrow C data and C stream interfaces in both directions: schemas, arrays, batches
 * and streams are exported to C structures, imported again and compared. Much of it is about
 * ownership. Importing takes over a structure and leaves its release callback null, and the tests
 * use counters and weak pointers to see when the producer's memory is let go. Structures made by
 * hand stand for producers other than the exporter and supply malformed input.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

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
    // The old callback and its data are saved before either is replaced, because the exporter's
    // release needs its own private_data back.
    c->private_data = new Original{c->release, c->private_data};
    c->release = &release;
  }
  static void release(T* c) {
    ++calls;
    auto* original = static_cast<Original*>(c->private_data);
    // Restores the exporter's own callback and data before calling it, so that it finds the
    // structure as it was exported. The saved pair is deleted first because nothing needs it once
    // both values are back in place.
    c->release = original->release;
    c->private_data = original->private_data;
    delete original;
    c->release(c);
  }
};

TEST(ArrowCData, SchemaRoundTrip) {
  // Covers what a format string alone can't carry: nullability, sorted map keys, nested children
  // and metadata, including an entry with an empty key.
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
  // The field is declared not nullable, so this flag must be clear, while the map below has both
  // of its flags set.
  EXPECT_EQ(c.children[0]->flags & ARROW_FLAG_NULLABLE, 0);
  EXPECT_STREQ(c.children[2]->format, "+m");
  EXPECT_EQ(c.children[2]->flags, ARROW_FLAG_NULLABLE | ARROW_FLAG_MAP_KEYS_SORTED);

  CountingRelease<ArrowSchema>::calls = 0;
  CountingRelease<ArrowSchema>::install(&c);
  auto imported = import_schema(&c);
  ASSERT_TRUE(imported) << imported.error().message();
  // A schema is released during the import itself, as the result no longer needs the C structure.
  // The array in the next test is held for longer.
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
  // Still zero although array.release is null: the structure was moved into the import, not
  // released.
  EXPECT_EQ(CountingRelease<ArrowArray>::calls, 0);

  // A weak pointer watches the column without keeping it alive. It must outlast the original
  // batch, because the export still holds it, and expire once the imported batch is gone.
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
    // Drops the first of the four rows. The export passes on offset 1 and does not rebase the
    // buffers, so the importer has to apply it for each column type.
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

  // A consumer moves a child by copying its structure and then setting the release of the source
  // to null. Without that second step the parent's release would release the child as well, and
  // the copy would be left with freed data.
  ArrowArray moved = *parent.children[0];
  parent.children[0]->release = nullptr;
  parent.release(&parent);
  EXPECT_EQ(parent.release, nullptr);
  // Releasing the parent frees the children still in place, here the second column, while the
  // moved one lives until its own release.
  EXPECT_TRUE(second.expired());
  EXPECT_FALSE(first.expired());
  moved.release(&moved);
  EXPECT_TRUE(first.expired());
}

// A hand-made producer array: 3 Int32 values, released through a counter.
int hand_made_releases = 0;
// Setting release to null is how the C interface marks a structure as released. The values are
// static, so there is nothing to free.
void release_hand_made(ArrowArray* array) {
  ++hand_made_releases;
  array->release = nullptr;
}

// The spoil function damages a good array in one way. A null error means that the import must
// succeed; otherwise the text has to occur somewhere in the message.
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
    // In order: length 3, no nulls, offset 0, two buffers and no children. The first buffer is
    // null because an array without nulls needs no validity bitmap, which is why claiming one null
    // is an error.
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

// A schema tree made by hand, as a producer outside this layer would hand it over; the tree owns the
// memory and the release callback only marks each node released.
struct HandSchema {
  std::string format;
  std::string name;
  std::vector<HandSchema> children;
  // A pointer, since a type can't contain itself by value. Copies of a node share the dictionary.
  std::shared_ptr<HandSchema> dictionary;
  std::vector<ArrowSchema*> child_pointers;
  ArrowSchema c{};

  HandSchema(std::string f, std::vector<HandSchema> kids = {}, std::string n = "x")
      : format(std::move(f)), name(std::move(n)), children(std::move(kids)) {}

  // Call this once the tree is in its final place. The C structures point into the strings and
  // child nodes of this object, so moving or copying it afterwards would leave them pointing at
  // the old one. The result is valid only as long as the object lives.
  ArrowSchema* build() {
    child_pointers.clear();
    for (auto& kid : children) child_pointers.push_back(kid.build());
    c.format = format.c_str();
    c.name = name.c_str();
    c.metadata = nullptr;
    c.flags = ARROW_FLAG_NULLABLE;
    c.n_children = static_cast<std::int64_t>(children.size());
    c.children = child_pointers.empty() ? nullptr : child_pointers.data();
    c.dictionary = dictionary ? dictionary->build() : nullptr;
    // Captures nothing, as it must convert to a plain function pointer, and so works only from
    // self.
    c.release = [](ArrowSchema* self) {
      for (std::int64_t k = 0; k < self->n_children; ++k) {
        // A child whose release is already null was moved out or released before and must be
        // skipped.
        if (self->children[k]->release) self->children[k]->release(self->children[k]);
      }
      if (self->dictionary && self->dictionary->release) self->dictionary->release(self->dictionary);
      self->release = nullptr;
    };
    c.private_data = nullptr;
    return &c;
  }
};

HandSchema dictionary_of(std::string index_format, std::string value_format) {
  HandSchema out(std::move(index_format));
  out.dictionary = std::make_shared<HandSchema>(std::move(value_format));
  return out;
}

// Every format of the interface is named on import, even those whose arrays are not read, so that a
// refusal further up can say which type it met; the named types export back to the same C form.
TEST(ArrowCData, NamesEveryFormat) {
  // Lists usually name their child "item"; the tests share this Int64 one.
  const auto item = [] { return HandSchema("l", {}, "item"); };
  std::vector<std::pair<HandSchema, std::string>> cases;
  cases.emplace_back(HandSchema("e"), "Float16");
  cases.emplace_back(HandSchema("tdD"), "Date32");
  cases.emplace_back(HandSchema("tdm"), "Date64");
  cases.emplace_back(HandSchema("tts"), "Time32(Second)");
  cases.emplace_back(HandSchema("ttm"), "Time32(Millisecond)");
  cases.emplace_back(HandSchema("ttu"), "Time64(Microsecond)");
  cases.emplace_back(HandSchema("ttn"), "Time64(Nanosecond)");
  cases.emplace_back(HandSchema("tDs"), "Duration(Second)");
  cases.emplace_back(HandSchema("tDn"), "Duration(Nanosecond)");
  cases.emplace_back(HandSchema("tiM"), "Interval(YearMonth)");
  cases.emplace_back(HandSchema("tiD"), "Interval(DayTime)");
  cases.emplace_back(HandSchema("tin"), "Interval(MonthDayNano)");
  cases.emplace_back(HandSchema("Z"), "LargeBinary");
  cases.emplace_back(HandSchema("w:16"), "FixedSizeBinary(16)");
  cases.emplace_back(HandSchema("vz"), "BinaryView");
  cases.emplace_back(HandSchema("vu"), "Utf8View");
  // Without a third number the width is 128 bits, so this form and the next both give Decimal128.
  cases.emplace_back(HandSchema("d:10,2"), "Decimal128(10, 2)");
  cases.emplace_back(HandSchema("d:38,10,128"), "Decimal128(38, 10)");
  cases.emplace_back(HandSchema("d:76,0,256"), "Decimal256(76, 0)");
  cases.emplace_back(HandSchema("d:9,3,32"), "Decimal32(9, 3)");
  cases.emplace_back(HandSchema("d:18,3,64"), "Decimal64(18, 3)");
  cases.emplace_back(HandSchema("+L", {item()}), "LargeList(Int64)");
  cases.emplace_back(HandSchema("+w:3", {item()}), "FixedSizeList(Int64, 3)");
  cases.emplace_back(HandSchema("+vl", {item()}), "ListView(Int64)");
  cases.emplace_back(HandSchema("+vL", {item()}), "LargeListView(Int64)");
  // The numbers after the colon are type ids, one per child: two here, and a single id of 5 for
  // the dense union below.
  cases.emplace_back(HandSchema("+us:0,1", {HandSchema("i", {}, "a"), HandSchema("u", {}, "b")}),
                     "Union(Sparse, a: Int32, b: Utf8)");
  cases.emplace_back(HandSchema("+ud:5", {HandSchema("e", {}, "h")}), "Union(Dense, h: Float16)");
  cases.emplace_back(HandSchema("+r", {HandSchema("i", {}, "run_ends"), HandSchema("u", {}, "values")}),
                     "RunEndEncoded(Int32, Utf8)");
  cases.emplace_back(dictionary_of("i", "u"), "Dictionary(Int32, Utf8)");
  cases.emplace_back(HandSchema("+l", {HandSchema("tdD", {}, "item")}), "List(Date32)");
  // The loop takes references because build changes the node and the C structure points into it.
  for (auto& [hand, name] : cases) {
    ArrowSchema* c = hand.build();
    auto imported = import_field(c);
    ASSERT_TRUE(imported) << hand.format << ": " << imported.error().message();
    EXPECT_EQ(imported->type()->to_string(), name) << hand.format;
    EXPECT_EQ(c->release, nullptr);

    // Exported again, the type reads back as the same type.
    ArrowSchema again{};
    export_field(*imported, &again);
    auto back = import_field(&again);
    ASSERT_TRUE(back) << name;
    // Compares types and not format strings, since one type can have two spellings, such as a
    // decimal with and without its width.
    EXPECT_TRUE(back->type()->equals(*imported->type())) << name;
  }
}

TEST(ArrowCData, RefusesMalformedFormatsAndUnreadableArrays) {
  std::vector<HandSchema> bad;
  // Among these are missing or non-numeric parameters, an unsupported decimal width, and nested
  // formats whose children are absent, as no node here has any.
  for (const char* format : {"ts", "", "w:", "w:x", "d:1", "d:10,2,100", "+w:2", "+L", "+us:0", "+r", "q"}) {
    bad.emplace_back(format);
  }
  bad.push_back(dictionary_of("u", "u"));  // the index of a dictionary must be an integer
  for (auto& hand : bad) {
    ArrowSchema* c = hand.build();
    EXPECT_FALSE(import_field(c)) << hand.format;
    // A refused schema has to be released too, or the producer's memory would leak.
    EXPECT_EQ(c->release, nullptr);
  }

  // An array of a named-only type is refused, and released.
  auto type = import_type(HandSchema("e").build());
  ASSERT_TRUE(type);
  int released = 0;
  // The callback can't capture, so it reaches the local count through a static pointer, which
  // needs no capture.
  static int* counter = nullptr;
  counter = &released;
  ArrowArray array{};
  array.length = 0;
  array.n_buffers = 2;
  const void* buffers[2] = {nullptr, nullptr};
  array.buffers = buffers;
  array.release = [](ArrowArray* self) {
    ++*counter;
    self->release = nullptr;
  };
  auto imported = import_array(&array, *type);
  ASSERT_FALSE(imported);
  // The exact message shows that the type is what was refused, not the null buffers.
  EXPECT_EQ(imported.error().message(), "Arrow C data of type Float16 cannot be read");
  EXPECT_EQ(released, 1);
}

TEST(ArrowCStream, ExportsBatchesInOrderThenTheEnd) {
  auto batches = testing::sample_batches();
  ArrowArrayStream stream{};
  export_stream(batches[0]->schema(), batches, &stream);
  auto reader = CStreamReader::open(&stream);
  ASSERT_TRUE(reader) << reader.error().message();
  // Opening moves the stream into the reader, so the caller's structure must no longer be
  // released.
  EXPECT_EQ(stream.release, nullptr);
  EXPECT_EQ(*reader->schema(), *batches[0]->schema());
  for (const auto& expected : batches) {
    auto batch = reader->next();
    ASSERT_TRUE(batch && *batch);
    EXPECT_TRUE((*batch)->equals(*expected));
  }
  auto end = reader->next();
  // The end is a success that holds a null batch, which keeps it apart from an error.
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
  // Tracks the life of the generator: the lambda holds a copy of the token, and once the local one
  // is reset below that copy is the last owner.
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> alive = token;
  int call = 0;
  ArrowArrayStream stream{};
  export_stream(batches[0]->schema(),
                [&, token]() -> Result<RecordBatchPtr> {
                  // Three calls in turn give a good batch, a batch with another schema and an
                  // error. The reader has to keep asking after the mismatch for the third to be
                  // reached.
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
    // The exporter compares each generated batch with the stream's schema, so the mismatch arrives
    // as an ordinary read error with the same prefix as the generator's own failure.
    EXPECT_EQ(mismatch.error().message(),
              "failed to read the next record batch: record batch schema does not match the stream schema");
    auto failure = reader->next();
    ASSERT_FALSE(failure);
    EXPECT_EQ(failure.error().message(), "failed to read the next record batch: disk on fire");
    EXPECT_FALSE(alive.expired());
  }
  EXPECT_TRUE(alive.expired());  // the reader released the stream, which dropped the generator
}

// Calls the C callbacks directly, as a consumer without the reader class would. They return 0 for
// success, and the end is an array whose release is null.
TEST(ArrowCStream, RawConsumerSeesErrnoAndEnd) {
  ArrowArrayStream stream{};
  export_stream(testing::sample_schema(), std::vector<RecordBatchPtr>{}, &stream);
  ArrowSchema schema{};
  ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
  // The consumer owns the schema it was given and releases it separately from the stream.
  schema.release(&schema);
  ArrowArray array{};
  // A non-null start value proves that get_next writes the end mark itself; a zeroed structure
  // would pass even if nothing were written.
  array.release = release_hand_made;  // must be overwritten with "end"
  ASSERT_EQ(stream.get_next(&stream, &array), 0);
  EXPECT_EQ(array.release, nullptr);
  EXPECT_EQ(stream.get_last_error(&stream), nullptr);
  stream.release(&stream);
  EXPECT_EQ(stream.release, nullptr);
}

}  // namespace
}  // namespace plat::arrow
