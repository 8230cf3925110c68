// The call convention towards the index client: a failed call's last-error text is read at once on
// the calling thread ("unknown error" when there is none) and becomes the call site's exception.
// Also the Arrow C stream that hands one held batch to the client's hot writer.
#pragma once

#include "duckdb/common/arrow/arrow.hpp"
#include "duckdb/common/exception.hpp"

#include <string>

namespace duckdb {

//! The calling thread's last index-client error, copied; "unknown error" when the client has none.
std::string TakeClientError();

//! Throws `Exc(pattern, client error)`, the error read at once.
template <class Exc>
[[noreturn]] void ThrowClientFailure(const char *pattern) {
	auto text = TakeClientError();
	throw Exc(pattern, text);
}

//! Makes `out` a stream that yields `schema` once and `batch` once, then the end. Takes both over:
//! their release callbacks move into the stream's holder.
void MakeOneBatchArrowStream(ArrowSchema &schema, ArrowArray &batch, ArrowArrayStream &out);

} // namespace duckdb
