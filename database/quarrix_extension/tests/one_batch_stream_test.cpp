// The one-batch Arrow C stream handed to the hot writer: each member is given once, and whatever was
// not taken is released with the stream. Built under AddressSanitizer, which reports a double release
// or a leaked member; the counts make the same points without it.
#include "database/quarrix_extension/client_call.hpp"

#include <gtest/gtest.h>

#include "platform/arrow/builders.hpp"
#include "platform/arrow/c_data_export.hpp"
#include "platform/arrow/record_batch.hpp"

namespace {

int schema_releases = 0;
int array_releases = 0;
void (*real_schema_release)(ArrowSchema *) = nullptr;
void (*real_array_release)(ArrowArray *) = nullptr;

void CountingSchemaRelease(ArrowSchema *schema) {
	schema_releases++;
	real_schema_release(schema);
}

void CountingArrayRelease(ArrowArray *array) {
	array_releases++;
	real_array_release(array);
}

// A real exported batch of three rows (two columns, one with a null) whose releases are counted.
struct ExportedBatch {
	ExportedBatch() {
		schema_releases = 0;
		array_releases = 0;
		plat::arrow::Int64Builder ids;
		plat::arrow::StringBuilder texts;
		for (int64_t i = 0; i < 3; i++) {
			ids.append(i);
			if (i == 1) {
				texts.append_null();
			} else {
				texts.append("text " + std::to_string(i));
			}
		}
		auto schema = plat::arrow::make_schema(
		    {plat::arrow::Field("id", plat::arrow::int64()), plat::arrow::Field("text", plat::arrow::utf8())});
		auto batch = plat::arrow::RecordBatch::make(schema, {*ids.finish(), *texts.finish()});
		EXPECT_TRUE(batch.has_value());
		plat::arrow::export_record_batch(**batch, &array, &this->schema);
		real_schema_release = this->schema.release;
		real_array_release = array.release;
		this->schema.release = CountingSchemaRelease;
		array.release = CountingArrayRelease;
	}
	ArrowSchema schema {};
	ArrowArray array {};
};

TEST(OneBatchArrowStream, GivesTheBatchOnceThenTheEnd) {
	ExportedBatch exported;
	ArrowArrayStream stream {};
	duckdb::MakeOneBatchArrowStream(exported.schema, exported.array, stream);
	// Both were taken over.
	EXPECT_EQ(exported.schema.release, nullptr);
	EXPECT_EQ(exported.array.release, nullptr);

	ArrowSchema schema {};
	ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
	ASSERT_NE(schema.release, nullptr);
	EXPECT_EQ(schema.n_children, 2);
	EXPECT_STREQ(schema.children[1]->name, "text");

	ArrowArray first {};
	ASSERT_EQ(stream.get_next(&stream, &first), 0);
	ASSERT_NE(first.release, nullptr);
	EXPECT_EQ(first.length, 3);
	EXPECT_EQ(first.children[1]->null_count, 1);

	ArrowArray second {};
	second.length = 99;
	ASSERT_EQ(stream.get_next(&stream, &second), 0);
	EXPECT_EQ(second.release, nullptr);
	EXPECT_EQ(second.length, 0);
	EXPECT_EQ(stream.get_last_error(&stream), nullptr);

	// Releasing the stream after both were taken releases neither; the caller's copies release once.
	stream.release(&stream);
	EXPECT_EQ(stream.release, nullptr);
	EXPECT_EQ(stream.private_data, nullptr);
	EXPECT_EQ(schema_releases, 0);
	EXPECT_EQ(array_releases, 0);
	schema.release(&schema);
	first.release(&first);
	EXPECT_EQ(schema_releases, 1);
	EXPECT_EQ(array_releases, 1);
}

TEST(OneBatchArrowStream, ReleasingBeforeTakingReleasesWhatIsHeld) {
	{
		ExportedBatch exported;
		ArrowArrayStream stream {};
		duckdb::MakeOneBatchArrowStream(exported.schema, exported.array, stream);
		stream.release(&stream);
		EXPECT_EQ(schema_releases, 1);
		EXPECT_EQ(array_releases, 1);
		// A released stream has no holder: its callbacks answer without touching freed memory.
		ArrowSchema schema {};
		EXPECT_EQ(stream.get_schema(&stream, &schema), -1);
		ArrowArray array {};
		EXPECT_EQ(stream.get_next(&stream, &array), 0);
		EXPECT_EQ(array.release, nullptr);
	}
	{
		// Only the schema taken: the batch goes with the stream, the schema with its taker.
		ExportedBatch exported;
		ArrowArrayStream stream {};
		duckdb::MakeOneBatchArrowStream(exported.schema, exported.array, stream);
		ArrowSchema schema {};
		ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
		stream.release(&stream);
		EXPECT_EQ(schema_releases, 0);
		EXPECT_EQ(array_releases, 1);
		schema.release(&schema);
		EXPECT_EQ(schema_releases, 1);
	}
	{
		// Only the batch taken.
		ExportedBatch exported;
		ArrowArrayStream stream {};
		duckdb::MakeOneBatchArrowStream(exported.schema, exported.array, stream);
		ArrowArray batch {};
		ASSERT_EQ(stream.get_next(&stream, &batch), 0);
		stream.release(&stream);
		EXPECT_EQ(schema_releases, 1);
		EXPECT_EQ(array_releases, 0);
		batch.release(&batch);
		EXPECT_EQ(array_releases, 1);
	}
}

} // namespace
