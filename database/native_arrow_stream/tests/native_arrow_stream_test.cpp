// native_arrow_stream over the engine's own Arrow export and over our Arrow layer's C streams.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "duckdb.hpp"
#include "duckdb/common/arrow/result_arrow_wrapper.hpp"
#include "duckdb/main/tenant/tenant_context.hpp"
#include "platform/arrow/builders.hpp"
#include "platform/arrow/c_stream.hpp"
#include "platform/arrow/tests/sample_batches.hpp"

namespace {

using duckdb::Connection;
using duckdb::DuckDB;
using duckdb::MaterializedQueryResult;

// Runs `pattern` with "$S" standing for native_arrow_stream over `stream` (a POINTER parameter).
duckdb::unique_ptr<MaterializedQueryResult> RunOn(Connection &con, const std::string &pattern, const void *stream) {
	std::string sql = pattern;
	// Replaces the first "$S" only, and the pattern must contain one: without it find returns npos
	// and replace throws.
	sql.replace(sql.find("$S"), 2, "native_arrow_stream(?)");
	auto prepared = con.Prepare(sql);
	// A refusal can turn up at prepare or at execution; both come back as a materialized result
	// with the error, so callers check in one place.
	if (prepared->HasError()) {
		return duckdb::make_uniq<MaterializedQueryResult>(prepared->GetErrorObject());
	}
	duckdb::vector<duckdb::Value> values {duckdb::Value::POINTER(reinterpret_cast<uintptr_t>(stream))};
	// The false rules out a streaming result, so the Arrow stream is read to its end, or to its
	// error, before this returns.
	auto result = prepared->Execute(values, false);
	if (result->type != duckdb::QueryResultType::MATERIALIZED_RESULT) {
		return duckdb::make_uniq<MaterializedQueryResult>(result->GetErrorObject());
	}
	return duckdb::unique_ptr_cast<duckdb::QueryResult, MaterializedQueryResult>(std::move(result));
}

// The engine's export of a query's result as an Arrow C stream with batches of `batch_size` rows.
struct EngineStream {
	// Query materializes the result, so the same connection is free to run the statement that
	// reads the stream. EXPECT is used because gtest's ASSERT macros cannot return from a
	// constructor.
	EngineStream(Connection &con, const std::string &query, duckdb::idx_t batch_size) {
		auto result = con.Query(query);
		EXPECT_FALSE(result->HasError()) << result->GetError();
		wrapper = new duckdb::ResultArrowArrayStreamWrapper(std::move(result), batch_size);
	}
	// The release callback also deletes the wrapper that holds the stream, so a delete beside it
	// would free the wrapper twice.
	~EngineStream() {
		if (wrapper->stream.release) {
			wrapper->stream.release(&wrapper->stream);
		}
	}
	ArrowArrayStream *stream() {
		return &wrapper->stream;
	}
	duckdb::ResultArrowArrayStreamWrapper *wrapper;
};

// A stream of our Arrow layer, released by the test after the query.
struct PlatStream {
	explicit PlatStream(plat::arrow::SchemaPtr schema, std::vector<plat::arrow::RecordBatchPtr> batches) {
		plat::arrow::export_stream(std::move(schema), std::move(batches), &stream);
	}
	// Batches made on demand, for tests in which a fetch has to fail.
	explicit PlatStream(plat::arrow::SchemaPtr schema, plat::arrow::BatchGenerator next) {
		plat::arrow::export_stream(std::move(schema), std::move(next), &stream);
	}
	// native_arrow_stream leaves the stream unreleased, so its release falls to this destructor,
	// after the query is done.
	~PlatStream() {
		if (stream.release) {
			stream.release(&stream);
		}
	}
	ArrowArrayStream stream {};
};

// Rows from `from` up to but not including from + count: n is the row number, and t is null for
// multiples of 7 and "row <n>" otherwise. A count of 0 gives a valid batch without rows.
plat::arrow::RecordBatchPtr IntBatch(const plat::arrow::SchemaPtr &schema, int64_t from, int64_t count) {
	plat::arrow::Int64Builder values;
	plat::arrow::StringBuilder texts;
	for (int64_t i = from; i < from + count; i++) {
		values.append(i);
		if (i % 7 == 0) {
			texts.append_null();
		} else {
			texts.append("row " + std::to_string(i));
		}
	}
	return plat::arrow::testing::make_batch(
	    schema, {plat::arrow::testing::finished(values), plat::arrow::testing::finished(texts)});
}

// The field order must match the order in which IntBatch passes its columns.
plat::arrow::SchemaPtr IntSchema() {
	return plat::arrow::make_schema({plat::arrow::Field("n", plat::arrow::int64()),
	                                 plat::arrow::Field("t", plat::arrow::utf8())});
}

// Round trip: the engine exports a query, the function reads it back into a table, and the table
// is compared with the query run afresh.
TEST(NativeArrowStream, ReadsTheEnginesOwnExportWithBatchesLongerThanAVector) {
	DuckDB db(nullptr);
	Connection con(db);
	// Mixes fixed-width values, strings with nulls, lists, structs and dates, so several
	// conversion paths run on each batch.
	const std::string source = "SELECT i, i * 1.5 AS d, CASE WHEN i % 5 = 0 THEN NULL ELSE 'v' || i END AS s, "
	                           "[i, i + 1] AS l, {'a': i, 'b': 'x'} AS st, DATE '2024-01-01' + i::INTEGER AS day "
	                           "FROM range(12345) t(i)";
	// 5000-row batches: each is handed out over three scan calls.
	EngineStream stream(con, source, 5000);
	// Copied into a table first because the stream can be read just once, while the comparison
	// needs the rows several times.
	auto copied = RunOn(con, "CREATE TABLE copied AS SELECT * FROM $S", stream.stream());
	ASSERT_FALSE(copied->HasError()) << copied->GetError();
	// EXCEPT ALL in both directions counts rows missing on either side, duplicates included, so 0
	// means the same rows the same number of times.
	auto diff = con.Query("SELECT count(*) FROM ((SELECT * FROM copied EXCEPT ALL " + source + ") UNION ALL (" +
	                      source + " EXCEPT ALL SELECT * FROM copied))");
	ASSERT_FALSE(diff->HasError()) << diff->GetError();
	EXPECT_EQ(diff->GetValue(0, 0).template GetValue<int64_t>(), 0);
	auto count = con.Query("SELECT count(*), count(s), sum(i) FROM copied");
	EXPECT_EQ(count->GetValue(0, 0).template GetValue<int64_t>(), 12345);
	// The nulls in s are the multiples of 5 from 0 to 12340, which makes 2469 of them.
	EXPECT_EQ(count->GetValue(1, 0).template GetValue<int64_t>(), 12345 - 2469);
	EXPECT_EQ(count->GetValue(2, 0).template GetValue<int64_t>(), 12345LL * 12344 / 2);
	auto names = con.Query("SELECT column_name FROM (DESCRIBE copied)");
	ASSERT_EQ(names->RowCount(), 6u);
	// Counting from 0, row 4 is the fifth column, so the names arrived in stream order.
	EXPECT_EQ(names->GetValue(0, 4).ToString(), "st");
	// The stream stays the caller's: still releasable (the destructor releases it).
	EXPECT_NE(stream.stream()->release, nullptr);
}

TEST(NativeArrowStream, ReadsOurArrowLayerStreamsIncludingNestedTypes) {
	DuckDB db(nullptr);
	Connection con(db);
	auto batches = plat::arrow::testing::sample_batches();
	PlatStream stream(plat::arrow::testing::sample_schema(), batches);
	// u8 differs in each row, so sorting by it fixes the row order for the checks below. GetValue
	// takes the column first, then the row.
	auto result = RunOn(con,
	                  "SELECT s, i32, i64, b, u8, st.a, st.b, l, m['k'], bin FROM $S ORDER BY u8",
	                  &stream.stream);
	ASSERT_FALSE(result->HasError()) << result->GetError();
	ASSERT_EQ(result->RowCount(), 5u);
	// u8 order: 0, 1, 9, 254, 255
	EXPECT_EQ(result->GetValue(0, 0).ToString(), "alpha");
	// This is 2^53 + 1, which a double cannot hold, so a detour through floating point would show.
	EXPECT_EQ(result->GetValue(2, 0).template GetValue<int64_t>(), 9007199254740993LL);
	EXPECT_EQ(result->GetValue(5, 0).template GetValue<int32_t>(), 1);
	EXPECT_EQ(result->GetValue(6, 0).ToString(), "x");
	EXPECT_EQ(result->GetValue(7, 0).ToString(), "[1, 2]");
	EXPECT_EQ(result->GetValue(8, 0).template GetValue<int64_t>(), 1);
	// Row 1 has a value in i32 but nulls in i64 and st.a, so validity must be read for each column
	// and inside the struct on its own.
	EXPECT_TRUE(result->GetValue(1, 1).IsNull() == false);
	EXPECT_TRUE(result->GetValue(2, 1).IsNull());
	EXPECT_TRUE(result->GetValue(5, 1).IsNull());
	EXPECT_EQ(result->GetValue(0, 2).ToString(), "last");
	EXPECT_TRUE(result->GetValue(0, 3).IsNull());
	// Multi-byte UTF-8 has to come through byte for byte, with lengths counted in bytes.
	EXPECT_EQ(result->GetValue(0, 4).ToString(), "Grüße 漢字 🚀");
	EXPECT_EQ(result->GetValue(2, 4).template GetValue<int64_t>(), std::numeric_limits<int64_t>::min());
	// Reading to the end must not have released the caller's stream.
	EXPECT_NE(stream.stream.release, nullptr);
}

// An empty batch must not be taken for the end of the stream, neither at the start nor between two
// batches with rows.
TEST(NativeArrowStream, SkipsEmptyBatchesAndSplitsLongOnes) {
	DuckDB db(nullptr);
	Connection con(db);
	auto schema = IntSchema();
	// An empty first batch, a long one, an empty one in between and a short one.
	PlatStream stream(schema, {IntBatch(schema, 0, 0), IntBatch(schema, 0, 4100), IntBatch(schema, 4100, 0),
	                           IntBatch(schema, 4100, 3)});
	auto result = RunOn(con, "SELECT count(*), sum(n), count(t), max(t) FILTER (WHERE n = 4101) FROM $S", &stream.stream);
	ASSERT_FALSE(result->HasError()) << result->GetError();
	EXPECT_EQ(result->GetValue(0, 0).template GetValue<int64_t>(), 4103);
	// The sum of 0 to 4102; a batch skipped or read twice would change it.
	EXPECT_EQ(result->GetValue(1, 0).template GetValue<int64_t>(), 4102LL * 4103 / 2);
	// Multiples of 7 from 0 to 4102 number 587, since 586 * 7 = 4102.
	EXPECT_EQ(result->GetValue(2, 0).template GetValue<int64_t>(), 4103 - 587);
	// Row 4101 is the second row of the last batch, so its text shows that the position was reset
	// after the batches before it.
	EXPECT_EQ(result->GetValue(3, 0).ToString(), "row 4101");
}

TEST(NativeArrowStream, AFailingStreamRaisesItsErrorText) {
	DuckDB db(nullptr);
	Connection con(db);
	auto schema = IntSchema();
	int calls = 0;
	PlatStream stream(schema, [&]() -> plat::Result<plat::arrow::RecordBatchPtr> {
		// The counter is raised before it is used below, so the two good batches start at 10 and
		// 20 and the third call fails. The error thus arrives after 20 rows were read.
		if (calls++ < 2) {
			return IntBatch(schema, calls * 10, 10);
		}
		return plat::fail(plat::Error("disk went away", plat::ErrorKind::Io));
	});
	auto result = RunOn(con, "SELECT count(*) FROM $S", &stream.stream);
	ASSERT_TRUE(result->HasError());
	EXPECT_EQ(result->GetErrorType(), duckdb::ExceptionType::INVALID_INPUT);
	// Both the function's prefix and the producer's own text must be in the message.
	EXPECT_NE(result->GetError().find("native_arrow_stream: "), std::string::npos) << result->GetError();
	EXPECT_NE(result->GetError().find("disk went away"), std::string::npos) << result->GetError();
	// A failed read leaves the release to the caller just as a complete one does.
	EXPECT_NE(stream.stream.release, nullptr);
}

TEST(NativeArrowStream, RefusesBadPointersAndArguments) {
	DuckDB db(nullptr);
	Connection con(db);
	// Zeroed, so the address is valid but get_schema is null.
	ArrowArrayStream no_schema {};
	struct Case {
		std::string sql;
		std::string message;
	} cases[] = {
	    {"SELECT * FROM native_arrow_stream(NULL)", "native_arrow_stream: stream pointer cannot be null"},
	    {"SELECT * FROM $S", "native_arrow_stream: invalid Arrow stream pointer"},
	    {"SELECT * FROM $S", "native_arrow_stream: invalid Arrow stream pointer"},
	};
	// One pointer per case; the first is a filler, since that case writes NULL into the SQL
	// itself.
	const void *pointers[] = {nullptr, nullptr, &no_schema};
	for (size_t i = 0; i < 3; i++) {
		auto &c = cases[i];
		// The first case has no "$S" for RunOn to replace, so it runs as a plain query.
		auto result = i == 0 ? con.Query(c.sql) : RunOn(con, c.sql, pointers[i]);
		ASSERT_TRUE(result->HasError()) << c.sql;
		EXPECT_EQ(result->GetErrorType(), duckdb::ExceptionType::INVALID_INPUT) << c.sql;
		EXPECT_NE(result->GetError().find(c.message), std::string::npos) << c.sql << ": " << result->GetError();
	}
	// Without an argument just the failure is checked, not its type or text.
	auto none = con.Query("SELECT * FROM native_arrow_stream()");
	EXPECT_TRUE(none->HasError());
	// The database keeps working after the refusals.
	EXPECT_FALSE(con.Query("SELECT 1")->HasError());
}

// A hand-made stream: one schema of two int64 columns, batches shaped by the test.
struct RawStream {
	// The child schemas are static because the bind data keeps pointing at them after this
	// returns. Each call rewrites them for every RawStream, so the tests use one stream at a time.
	static int GetSchema(ArrowArrayStream *, ArrowSchema *out) {
		static ArrowSchema child_a, child_b;
		static ArrowSchema *children[2];
		std::memset(out, 0, sizeof(*out));
		for (auto *child : {&child_a, &child_b}) {
			std::memset(child, 0, sizeof(*child));
			child->format = "l";
			// Nothing was allocated, so releasing only marks the node as released, as the Arrow C
			// interface requires.
			child->release = [](ArrowSchema *s) { s->release = nullptr; };
		}
		child_a.name = "a";
		child_b.name = "b";
		children[0] = &child_a;
		children[1] = &child_b;
		out->format = "+s";
		out->n_children = 2;
		out->children = children;
		out->release = [](ArrowSchema *s) { s->release = nullptr; };
		return 0;
	}
	static int GetNext(ArrowArrayStream *stream, ArrowArray *out) {
		auto self = static_cast<RawStream *>(stream->private_data);
		// The second call leaves the array zeroed, and a null release with return code 0 is the
		// end of the stream.
		std::memset(out, 0, sizeof(*out));
		if (self->given) {
			return 0;
		}
		self->given = true;
		*out = self->batch;
		return 0;
	}
	static const char *LastError(ArrowArrayStream *) {
		return nullptr;
	}

	// `columns` is the child count the batch claims, although two children exist; second_length
	// and second_buffers bend the second column alone. The defaults give two well-formed int64
	// columns.
	RawStream(int64_t columns, int64_t length, int64_t second_length, int64_t second_buffers = 2) {
		for (int i = 0; i < 2; i++) {
			std::memset(&children[i], 0, sizeof(ArrowArray));
			children[i].length = i == 0 ? length : second_length;
			children[i].n_buffers = i == 0 ? 2 : second_buffers;
			children[i].buffers = buffers;
			// Must be set, since NextBatch refuses a column whose release is null as already
			// released.
			children[i].release = [](ArrowArray *a) { a->release = nullptr; };
			child_pointers[i] = &children[i];
		}
		// Zeroing also sets null_count and offset to 0.
		std::memset(&batch, 0, sizeof(batch));
		batch.length = length;
		batch.n_children = columns;
		batch.children = child_pointers;
		batch.n_buffers = 1;
		batch.buffers = buffers;
		batch.release = [](ArrowArray *a) { a->release = nullptr; };
		stream.get_schema = GetSchema;
		stream.get_next = GetNext;
		stream.get_last_error = LastError;
		stream.release = [](ArrowArrayStream *s) { s->release = nullptr; };
		// The stream and the batch point into this object, so it must not be copied or moved while
		// in use.
		stream.private_data = this;
	}

	// Both columns share these eight values, enough for the four rows the tests declare.
	int64_t values[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	// The null validity buffer means that no row is null.
	const void *buffers[2] = {nullptr, values};
	ArrowArray children[2];
	ArrowArray *child_pointers[2];
	ArrowArray batch;
	ArrowArrayStream stream {};
	bool given = false;
};

TEST(NativeArrowStream, RefusesBatchesThatDoNotFitTheirSchema) {
	DuckDB db(nullptr);
	Connection con(db);
	{
		// The well-formed batch goes first, to show that the refusals below come from the altered
		// shape and not from the hand-made stream. Values 1 to 4 add up to 10.
		RawStream good(2, 4, 4);
		auto result = RunOn(con, "SELECT sum(a), sum(b) FROM $S", &good.stream);
		ASSERT_FALSE(result->HasError()) << result->GetError();
		EXPECT_EQ(result->GetValue(0, 0).template GetValue<int64_t>(), 10);
	}
	// Each case trips a different check: too few children, a second column of 3 rows in a batch of
	// 4, a negative length found before the columns are looked at, and one buffer where int64
	// needs two.
	struct Case {
		int64_t columns, length, second_length, second_buffers;
		std::string message;
	} cases[] = {
	    {1, 4, 4, 2, "native_arrow_stream: column index 1 exceeds Arrow data column count 1"},
	    {2, 4, 3, 2, "native_arrow_stream: column array 1 has 3 rows where the batch has 4"},
	    {2, -4, -4, 2, "native_arrow_stream: Arrow batch has negative length"},
	    {2, 4, 4, 1, "native_arrow_stream: Arrow array of format 'l' has 1 buffers"},
	};
	for (auto &c : cases) {
		// A new stream for each case, because a RawStream gives its batch only once.
		RawStream bad(c.columns, c.length, c.second_length, c.second_buffers);
		auto result = RunOn(con, "SELECT * FROM $S", &bad.stream);
		ASSERT_TRUE(result->HasError()) << c.message;
		EXPECT_EQ(result->GetErrorType(), duckdb::ExceptionType::INVALID_INPUT) << result->GetError();
		EXPECT_NE(result->GetError().find(c.message), std::string::npos) << result->GetError();
	}
	RawStream null_child(2, 4, 4);
	// The batch refers to this pointer array, so the change is seen even though the batch was set
	// up earlier.
	null_child.child_pointers[1] = nullptr;
	auto result = RunOn(con, "SELECT * FROM $S", &null_child.stream);
	ASSERT_TRUE(result->HasError());
	EXPECT_NE(result->GetError().find("native_arrow_stream: column array 1 is null"), std::string::npos)
	    << result->GetError();
	// None of the refusals harmed the database.
	EXPECT_FALSE(con.Query("SELECT 1")->HasError());
}

TEST(NativeArrowStream, RefusedToTenantsAndWithoutExternalAccess) {
	auto schema = IntSchema();
	{
		DuckDB db(nullptr);
		Connection con(db);
		// The tenant is assigned on the connection's context before the statement is bound, which
		// is when the function checks for it.
		duckdb::TenantContext::Assign(*con.context, "acme", "/tmp/acme");
		PlatStream stream(schema, {IntBatch(schema, 0, 3)});
		auto result = RunOn(con, "SELECT * FROM $S", &stream.stream);
		ASSERT_TRUE(result->HasError());
		// The stream itself is valid, so the error type shows that the permission check refused it
		// and not a pointer check.
		EXPECT_EQ(result->GetErrorType(), duckdb::ExceptionType::PERMISSION) << result->GetError();
	}
	{
		duckdb::DBConfig config;
		// Here external access is off from the moment the database opens.
		config.options.enable_external_access = false;
		DuckDB db(nullptr, &config);
		Connection con(db);
		PlatStream stream(schema, {IntBatch(schema, 0, 3)});
		auto result = RunOn(con, "SELECT * FROM $S", &stream.stream);
		ASSERT_TRUE(result->HasError());
		EXPECT_EQ(result->GetErrorType(), duckdb::ExceptionType::PERMISSION) << result->GetError();
	}
	{
		DuckDB db(nullptr);
		Connection con(db);
		// Here it is turned off while the database is running; the function must see the current
		// value and not the one from startup.
		ASSERT_FALSE(con.Query("SET enable_external_access = false")->HasError());
		PlatStream stream(schema, {IntBatch(schema, 0, 3)});
		auto result = RunOn(con, "SELECT * FROM $S", &stream.stream);
		ASSERT_TRUE(result->HasError());
		EXPECT_EQ(result->GetErrorType(), duckdb::ExceptionType::PERMISSION) << result->GetError();
	}
}

} // namespace
