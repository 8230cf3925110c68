/*
 * Runs a query and feeds its result to a hot writer chunk by chunk, each as an Arrow stream of one
 * batch, then commits once at the end. The schema from the query's types creates the writer and is
 * exported again for each batch.
 */
#include "database/quarrix_extension/tests/index_from_query.hpp"

#include "database/quarrix_extension/client_call.hpp"
#include "database/quarrix_extension/hot_writer_config.hpp"

#include "duckdb/common/arrow/arrow_converter.hpp"
#include "duckdb/main/client_context.hpp"
#include "quarrix-extension/quarrix-client/include/quarrix_client.h"

#include <stdexcept>

namespace quarrix_ext_testing {

void WriteIndexFromQuery(duckdb::Connection &con, const std::string &path, const std::string &sql,
                         const std::vector<std::string> &text_fields) {
	auto result = con.Query(sql);
	if (result->HasError()) {
		throw std::runtime_error(result->GetError());
	}
	auto properties = con.context->GetClientProperties();
	duckdb::HotWriterConfig config;
	config.text_fields = text_fields;
	const auto config_text = duckdb::WriteHotWriterConfig(config);

	ArrowSchema schema;
	duckdb::ArrowConverter::ToArrowSchema(&schema, result->types, result->names, properties);
	QuarrixHotWriter *writer = quarrix_hot_writer_create(path.c_str(), &schema, config_text.c_str());
	schema.release(&schema);
	if (!writer) {
		throw std::runtime_error("create: " + duckdb::TakeClientError());
	}
	// Reads the client's error before freeing the writer, then throws, so code after a call to it
	// does not run.
	auto fail = [&](const std::string &step) {
		auto text = duckdb::TakeClientError();
		quarrix_hot_writer_free(writer);
		throw std::runtime_error(step + ": " + text);
	};
	duckdb::unordered_map<duckdb::idx_t, const duckdb::shared_ptr<duckdb::ArrowTypeExtensionData>> none;
	while (auto chunk = result->Fetch()) {
		if (chunk->size() == 0) {
			break;
		}
		ArrowArray array;
		duckdb::ArrowConverter::ToArrowArray(*chunk, &array, properties, none);
		// The first schema was released after the writer was created, so each stream needs a new
		// one.
		duckdb::ArrowConverter::ToArrowSchema(&schema, result->types, result->names, properties);
		ArrowArrayStream stream;
		duckdb::MakeOneBatchArrowStream(schema, array, stream);
		const auto written = quarrix_hot_writer_write(writer, &stream);
		// Skipped when the writer has already released the stream.
		if (stream.release) {
			stream.release(&stream);
		}
		if (written < 0) {
			fail("write");
		}
	}
	// Runs for an empty result too.
	if (quarrix_hot_writer_commit(writer, nullptr) != 0) {
		fail("commit");
	}
	quarrix_hot_writer_free(writer);
}

} // namespace quarrix_ext_testing
