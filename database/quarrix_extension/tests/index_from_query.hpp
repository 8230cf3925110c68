// Test support: an index folder written by the index client's hot writer from the rows of a query.
#pragma once

#include "duckdb.hpp"

#include <string>
#include <vector>

namespace quarrix_ext_testing {

//! Writes the rows of `sql` into the index at `path` (created when absent) and commits them; the
//! columns named in `text_fields` become tokenized text. Throws std::runtime_error with the client's
//! error.
void WriteIndexFromQuery(duckdb::Connection &con, const std::string &path, const std::string &sql,
                         const std::vector<std::string> &text_fields = {});

} // namespace quarrix_ext_testing
