/*
 * Passes one Arrow schema and one batch from the caller to a stream consumer without copying their
 * buffers. The structs move by shallow copy into a heap holder, then out through the stream's
 * callbacks, and each giver nulls its own release pointer so that one owner remains. Releasing the
 * stream frees whatever was not pulled.
 */
#include "database/quarrix_extension/client_call.hpp"

#include "quarrix-extension/quarrix-client/include/quarrix_client.h"

#include <cstring>

namespace duckdb {

std::string TakeClientError() {
	const char *text = quarrix_last_error();
	// Callers free the writer or the stream before they throw, so the text must not depend on the
	// client's pointer.
	return text ? std::string(text) : std::string("unknown error");
}

namespace {

struct OneBatchHolder {
	ArrowSchema schema;
	ArrowArray batch;
	bool schema_given = false;
	bool batch_given = false;
};

int ResultArrayStreamGetSchema(ArrowArrayStream *stream, ArrowSchema *out) {
	auto holder = static_cast<OneBatchHolder *>(stream->private_data);
	if (!holder) {
		return -1;
	}
	*out = holder->schema;
	holder->schema.release = nullptr;
	holder->schema_given = true;
	return 0;
}

int ResultArrayStreamGetNext(ArrowArrayStream *stream, ArrowArray *out) {
	auto holder = static_cast<OneBatchHolder *>(stream->private_data);
	// The end is a success with a null release: the first call yields the batch, the second
	// returns 0 and a zeroed array.
	if (!holder || holder->batch_given) {
		std::memset(out, 0, sizeof(*out));
		out->release = nullptr;
		return 0;
	}
	*out = holder->batch;
	holder->batch.release = nullptr;
	holder->batch_given = true;
	return 0;
}

const char *ResultArrayStreamGetLastError(ArrowArrayStream *) {
	return nullptr;
}

void ReleaseArrowChunk(ArrowArrayStream *stream) {
	auto holder = static_cast<OneBatchHolder *>(stream->private_data);
	if (holder) {
		if (holder->schema.release) {
			holder->schema.release(&holder->schema);
		}
		if (holder->batch.release) {
			holder->batch.release(&holder->batch);
		}
		delete holder;
		stream->private_data = nullptr;
	}
	// QuarrixCopySink tests this pointer, so a stream already released is not released twice.
	stream->release = nullptr;
}

} // namespace

void MakeOneBatchArrowStream(ArrowSchema &schema, ArrowArray &batch, ArrowArrayStream &out) {
	auto holder = new OneBatchHolder();
	holder->schema = schema;
	holder->batch = batch;
	schema.release = nullptr;
	batch.release = nullptr;
	out.get_schema = ResultArrayStreamGetSchema;
	out.get_next = ResultArrayStreamGetNext;
	out.get_last_error = ResultArrayStreamGetLastError;
	out.release = ReleaseArrowChunk;
	out.private_data = holder;
}

} // namespace duckdb
