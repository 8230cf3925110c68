// The rows of a column that becomes a JSON object in an index, as the JSON text the index writer reads:
// one conversion for COPY and INSERT. A NULL row stays NULL; a STRUCT or MAP becomes its JSON; text
// must be one JSON object. A value the index would give back other than the engine reads the text (a
// number the index cannot hold with the value written, a key repeated in an object, whose first value
// the engine reads and the index would not keep, an object nested too deep, anything but an object) is
// refused naming the column and row.
#pragma once

#include "duckdb/common/types/data_chunk.hpp"
#include "duckdb/common/types/vector.hpp"
#include "duckdb/main/client_context.hpp"

#include <cstdint>
#include <string>

namespace duckdb {

//! Whether COPY makes a JSON object of a column of this type (STRUCT or MAP).
bool IsStructuredObjectType(const LogicalType &type);

//! The rows of a JSON-object column of a statement (`what`: "COPY" or "INSERT").
struct JsonObjectRows {
	std::string what;
	std::string column;
	//! the number of the statement's rows before this chunk (row numbers in errors start at 1)
	uint64_t first_row = 0;
};

//! `input` (STRUCT, MAP, VARCHAR or JSON, `count` rows) as checked JSON object text in `out`
//! (VARCHAR); throws InvalidInputException for a row the index cannot hold as written.
void JsonObjectRowsAsText(ClientContext &context, const JsonObjectRows &rows, Vector &input, idx_t count,
                          Vector &out);

//! `input` as the batch the index writer takes (`out`, of `out_types`): the columns marked in
//! `object_columns` (named by `names`) as their checked JSON text, the others referenced unchanged.
//! `first_row`: the statement's rows before this chunk.
void WithJsonObjectsAsText(ClientContext &context, const std::string &what, const vector<string> &names,
                           const vector<bool> &object_columns, uint64_t first_row, DataChunk &input,
                           const vector<LogicalType> &out_types, DataChunk &out);

} // namespace duckdb
