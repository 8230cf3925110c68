/*
 * Writes the rows of a SQL query into an index through the hot writer, and builds the repeatable
 * table such queries can read. WriteFixtureIndex first asks for the column types, then runs a
 * second query whose nested columns are JSON text, and cuts the resulting chunks at segment
 * limits. The pieces become Arrow batches collected in a holder, which a flush hands to the writer
 * as a stream and then commits, giving one commit per segment. A flush uses up its holder, so a
 * new one is needed before more rows are collected.
 */
#include "database/quarrix_extension/tests/fixture_index.hpp"

#include "duckdb/common/arrow/arrow_converter.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/parser/keyword_helper.hpp"

#include "quarrix-extension/quarrix-client/include/quarrix_client.h"

#include <cstring>
#include <stdexcept>

namespace quarrix_test {

namespace {


//! An Arrow C stream over batches already converted: yields each once, then the end.
struct BatchListHolder {
	// Types, names and properties are kept so that the schema can be produced whenever the
	// consumer asks for it.
	duckdb::vector<duckdb::LogicalType> types;
	duckdb::vector<std::string> names;
	duckdb::ClientProperties properties;
	// A batch whose release is still set belongs to this holder; one that was handed out has it
	// cleared.
	std::vector<ArrowArray> batches;
	size_t next = 0;
};

// Builds a new schema on each call, which the caller owns and has to release.
int ListGetSchema(ArrowArrayStream *stream, ArrowSchema *out) {
	auto holder = static_cast<BatchListHolder *>(stream->private_data);
	duckdb::ArrowConverter::ToArrowSchema(out, holder->types, holder->names, holder->properties);
	return 0;
}

int ListGetNext(ArrowArrayStream *stream, ArrowArray *out) {
	auto holder = static_cast<BatchListHolder *>(stream->private_data);
	if (holder->next >= holder->batches.size()) {
		// An array with a null release marks the end of an Arrow stream; the return code stays 0
		// because the end is not an error.
		std::memset(out, 0, sizeof(*out));
		return 0;
	}
	*out = holder->batches[holder->next];
	// The struct was copied bytewise, so both copies point to the same buffers. Clearing release
	// here leaves the consumer as sole owner; otherwise ListRelease would free them a second time.
	holder->batches[holder->next].release = nullptr;
	holder->next++;
	return 0;
}

// No callback of this stream returns an error code, so there is never a message to give.
const char *ListLastError(ArrowArrayStream *) {
	return nullptr;
}

// Frees the batches the consumer did not take, then the holder. The null release at the end marks
// the stream as released, which the flush checks before releasing it itself.
void ListRelease(ArrowArrayStream *stream) {
	auto holder = static_cast<BatchListHolder *>(stream->private_data);
	if (holder) {
		for (auto &batch : holder->batches) {
			if (batch.release) {
				batch.release(&batch);
			}
		}
		delete holder;
	}
	stream->private_data = nullptr;
	stream->release = nullptr;
}

std::string ClientError(const char *what) {
	const char *text = quarrix_last_error();
	return std::string(what) + ": " + (text ? text : "unknown error");
}

// Builds the JSON by hand: the fields a and b give "text_fields":["a","b"], with the comma placed
// before every name but the first. Names go in unescaped, so they must not contain quotes or
// backslashes.
std::string ConfigJson(const FixtureIndexOptions &options) {
	std::string json = "{\"arena_bytes\":" + std::to_string(options.arena_bytes) +
	                   ",\"commit_threshold_docs\":0,\"commit_threshold_secs\":0,\"text_fields\":[";
	for (size_t i = 0; i < options.text_fields.size(); i++) {
		json += (i ? ",\"" : "\"") + options.text_fields[i] + "\"";
	}
	return json + "]}";
}

} // namespace

// Puts the SQL text in front of the engine's message, and lets callers use the result without
// checking it for errors.
duckdb::unique_ptr<duckdb::MaterializedQueryResult> RunSql(duckdb::Connection &con, const std::string &sql) {
	auto result = con.Query(sql);
	if (result->HasError()) {
		throw std::runtime_error(sql + ": " + result->GetError());
	}
	return result;
}

uint64_t WriteFixtureIndex(duckdb::Connection &con, const std::string &select_sql, const std::string &index_path,
                           const FixtureIndexOptions &options) {
	// The index schema comes from the rows' own types (a STRUCT or MAP column becomes a JSON field); the
	// batches carry such columns as JSON text, which is what the writer reads for JSON fields.
	auto typed = RunSql(con, "SELECT * FROM (" + select_sql + ") LIMIT 0");
	std::string data_sql = "SELECT ";
	for (duckdb::idx_t i = 0; i < typed->names.size(); i++) {
		auto column = duckdb::KeywordHelper::WriteOptionallyQuoted(typed->names[i]);
		auto id = typed->types[i].id();
		bool json = id == duckdb::LogicalTypeId::STRUCT || id == duckdb::LogicalTypeId::MAP;
		// For a BIGINT id and a STRUCT doc this gives "SELECT id, to_json(doc)::VARCHAR AS doc".
		// The alias keeps the column name equal to the one in the schema.
		data_sql += (i ? ", " : "") + (json ? "to_json(" + column + ")::VARCHAR AS " + column : column);
	}
	data_sql += " FROM (" + select_sql + ")";
	auto result = RunSql(con, data_sql);
	auto properties = con.context->GetClientProperties();
	const std::unordered_map<duckdb::idx_t, const duckdb::shared_ptr<duckdb::ArrowTypeExtensionData>> no_casts;

	ArrowSchema schema;
	// Uses the types of the first query, so the writer sees STRUCT or MAP here, while the batches
	// described by the holder carry VARCHAR for the same columns.
	duckdb::ArrowConverter::ToArrowSchema(&schema, typed->types, typed->names, properties);
	auto config = ConfigJson(options);
	QuarrixHotWriter *writer = quarrix_hot_writer_create(index_path.c_str(), &schema, config.c_str());
	// Released before the null check, so the failure path does not leak it.
	schema.release(&schema);
	if (!writer) {
		throw std::runtime_error(ClientError("quarrix_hot_writer_create"));
	}

	uint64_t written = 0;
	// Rows collected since the last flush. With a limit set it is below that limit whenever a
	// piece is cut, so the subtraction there cannot wrap.
	uint64_t in_segment = 0;
	auto new_holder = [&]() {
		auto holder = new BatchListHolder();
		holder->types = result->types;
		holder->names = result->names;
		holder->properties = properties;
		return holder;
	};
	// Takes ownership of the holder: releasing the stream deletes it, and the caller must not
	// touch it afterwards.
	auto flush = [&](BatchListHolder *holder) {
		ArrowArrayStream stream;
		stream.get_schema = ListGetSchema;
		stream.get_next = ListGetNext;
		stream.get_last_error = ListLastError;
		stream.release = ListRelease;
		stream.private_data = holder;
		int64_t rows = quarrix_hot_writer_write(writer, &stream);
		// The message is fetched before the stream and writer are released, so that later calls
		// cannot change it.
		auto error = rows < 0 ? ClientError("quarrix_hot_writer_write") : std::string();
		// The writer may have released the stream already, in which case release is null and a
		// second call would be wrong.
		if (stream.release) {
			stream.release(&stream);
		}
		if (rows < 0) {
			quarrix_hot_writer_free(writer);
			throw std::runtime_error(error);
		}
		if (quarrix_hot_writer_commit(writer, nullptr) != 0) {
			auto commit_error = ClientError("quarrix_hot_writer_commit");
			quarrix_hot_writer_free(writer);
			throw std::runtime_error(commit_error);
		}
		// Counted only once the commit has succeeded.
		written += static_cast<uint64_t>(rows);
	};

	BatchListHolder *holder = new_holder();
	while (true) {
		auto chunk = result->Fetch();
		if (!chunk || chunk->size() == 0) {
			break;
		}
		// cut the chunk where a segment ends
		duckdb::idx_t offset = 0;
		while (offset < chunk->size()) {
			duckdb::idx_t take = chunk->size() - offset;
			if (options.rows_per_segment > 0) {
				// With 1000 rows per segment, a chunk of 2048 rows is cut into 1000, 1000 and 48;
				// the next chunk then gives 952 to complete the third segment.
				take = std::min<duckdb::idx_t>(take, options.rows_per_segment - in_segment);
			}
			duckdb::DataChunk piece;
			piece.Initialize(duckdb::Allocator::DefaultAllocator(), result->types);
			chunk->Copy(piece, offset);
			// The copy takes everything from the offset to the end of the chunk; this trims it to
			// the rows of the current segment.
			piece.SetCardinality(take);
			ArrowArray array;
			duckdb::ArrowConverter::ToArrowArray(piece, &array, properties, no_casts);
			holder->batches.push_back(array);
			offset += take;
			in_segment += take;
			if (options.rows_per_segment > 0 && in_segment == options.rows_per_segment) {
				flush(holder);
				holder = new_holder();
				in_segment = 0;
			}
		}
	}
	if (!holder->batches.empty()) {
		flush(holder);
	} else {
		// This holder was never given to a stream and has no batches, so a plain delete is enough.
		delete holder;
		// A query without rows still gets one commit. When rows were written, the last flush has
		// already committed them.
		if (written == 0 && quarrix_hot_writer_commit(writer, nullptr) != 0) {
			auto commit_error = ClientError("quarrix_hot_writer_commit");
			quarrix_hot_writer_free(writer);
			throw std::runtime_error(commit_error);
		}
	}
	quarrix_hot_writer_free(writer);
	return written;
}

void CreateFixtureTable(duckdb::Connection &con, const std::string &table, uint64_t rows, uint32_t seed) {
	const std::string s = std::to_string(seed);
	// Each column uses its own number k, so values vary independently by column yet repeat exactly
	// for the same seed.
	auto h = [&](int k) {
		return "hash(i, " + s + ", " + std::to_string(k) + ")";
	};
	// One hash decides both NULL and value: for num, a hash of 20 gives NULL since 20 % 10 = 0,
	// while 2005 gives 2005 % 2001 - 1000 = -996. The casts to signed types come before the
	// subtractions because hash values are unsigned. Dividing by 64 keeps ratio exact in binary.
	// List positions start at 1, hence the + 1, and body gets one to four words.
	std::string sql = "CREATE OR REPLACE TABLE " + table + " AS SELECT id, num, cnt, small, ratio, flag, ts, tag, body, doc FROM (SELECT i::BIGINT AS id, "
	    "CASE WHEN " + h(1) + " % 10 = 0 THEN NULL ELSE (" + h(1) + " % 2001)::BIGINT - 1000 END AS num, "
	    "CASE WHEN " + h(2) + " % 9 = 0 THEN NULL ELSE (" + h(2) + " % 100000)::UBIGINT END AS cnt, "
	    "CASE WHEN " + h(3) + " % 8 = 0 THEN NULL ELSE (" + h(3) + " % 200)::INTEGER - 100 END AS small, "
	    "CASE WHEN " + h(4) + " % 11 = 0 THEN NULL ELSE ((" + h(4) + " % 20001)::DOUBLE - 10000) / 64 END AS ratio, "
	    "CASE WHEN " + h(5) + " % 7 = 0 THEN NULL ELSE " + h(5) + " % 2 = 0 END AS flag, "
	    "CASE WHEN " + h(6) + " % 12 = 0 THEN NULL ELSE TIMESTAMP '2020-01-01' + to_seconds((" + h(6) +
	    " % 100000000)::BIGINT) END AS ts, "
	    "CASE WHEN " + h(7) + " % 10 = 0 THEN NULL ELSE ['alpha', 'Beta', 'gamma', 'delta', 'Alpha', 'epsilon-x', "
	    "'zeta_1', 'eta eta', 'alphabet', 'Gamma ray'][(" + h(7) + " % 10)::INTEGER + 1] END AS tag, "
	    "CASE WHEN " + h(8) + " % 13 = 0 THEN NULL ELSE array_to_string(list_transform(range((" + h(8) +
	    " % 4)::BIGINT + 1), k -> ['disk', 'Full', 'error', 'warning', 'network', 'timeout', 'retry', 'Disk-full', "
	    "'alpha', 'quota'][(hash(i, " + s + ", 100 + k) % 10)::INTEGER + 1]), ' ') END AS body, "
	    "CASE WHEN " + h(9) + " % 10 = 0 THEN NULL ELSE {'user': ['bob', 'alice', 'Carol', 'dave'][(" + h(9) +
	    " % 4)::INTEGER + 1], 'n': (" + h(10) + " % 50)::BIGINT} END AS doc "
	    "FROM range(" + std::to_string(rows) + ") r(i))";
	RunSql(con, sql);
}

std::vector<std::string> FixtureTextFields() {
	return {"body"};
}

} // namespace quarrix_test
