// JSON text pieces the extension writes for the index client: no white space, strings escaped byte by
// byte.
#pragma once

#include <string>

namespace duckdb {

//! Bytes as JSON string content (no quotes): \t \n \r \" \\ escaped, other bytes below 32 as \u00xx;
//! every byte from 32 up copied, so UTF-8 passes through.
std::string JsonEscape(const std::string &text);
//! `text` escaped between double quotes.
std::string JsonString(const std::string &text);

} // namespace duckdb
