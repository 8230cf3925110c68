// Test indexes written through the index client's hot writer from the rows of a SQL query, so every
// extension test reads an index the real writer made (several segments, NULLs, every column type the
// writer takes).
#pragma once

#include "duckdb.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace quarrix_test {

struct FixtureIndexOptions {
	//! columns indexed as tokenized text (the others of type VARCHAR stay raw)
	std::vector<std::string> text_fields;
	//! rows per committed segment; 0 writes everything into one segment
	uint64_t rows_per_segment = 0;
	uint64_t arena_bytes = 50000000;
};

//! Writes the rows of `select_sql`, run on `con`, into a new index folder at `index_path`, committing
//! after every `rows_per_segment` rows (and at the end). Throws std::runtime_error with the engine's or
//! the client's message on failure. Returns the number of rows written.
uint64_t WriteFixtureIndex(duckdb::Connection &con, const std::string &select_sql, const std::string &index_path,
                           const FixtureIndexOptions &options = {});

//! Creates (or replaces) the plain table `table` with `rows` deterministic rows derived from `seed`,
//! holding every column kind the hot writer supports, each nullable and with NULLs:
//!   id BIGINT (0..rows-1, never NULL), num BIGINT, cnt UBIGINT, small INTEGER, ratio DOUBLE,
//!   flag BOOLEAN, ts TIMESTAMP (whole seconds), tag VARCHAR (raw words of mixed case),
//!   body VARCHAR (word lists, meant as tokenized text), doc STRUCT(user VARCHAR, n BIGINT) (a JSON
//!   object in the index).
void CreateFixtureTable(duckdb::Connection &con, const std::string &table, uint64_t rows, uint32_t seed);

//! The text fields to pass for the table of `CreateFixtureTable`.
std::vector<std::string> FixtureTextFields();

//! Runs `sql` and throws std::runtime_error with the engine's message on failure.
duckdb::unique_ptr<duckdb::MaterializedQueryResult> RunSql(duckdb::Connection &con, const std::string &sql);

} // namespace quarrix_test
