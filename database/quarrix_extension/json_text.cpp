/*
 * Builds JSON string text in one pass over the bytes, with JsonString adding the quotes around
 * JsonEscape's result.
 */
#include "database/quarrix_extension/json_text.hpp"

#include <cstdio>

namespace duckdb {

std::string JsonEscape(const std::string &text) {
	std::string out;
	out.reserve(text.size() + 2);
	// Unsigned, because as negative chars UTF-8 bytes from 128 up would pass the `c < 32` test and
	// be escaped.
	for (unsigned char c : text) {
		switch (c) {
		case '\t':
			out += "\\t";
			break;
		case '\n':
			out += "\\n";
			break;
		case '\r':
			out += "\\r";
			break;
		case '"':
			out += "\\\"";
			break;
		case '\\':
			out += "\\\\";
			break;
		default:
			if (c < 32) {
				char buffer[8];
				std::snprintf(buffer, sizeof(buffer), "\\u%04x", c);
				out += buffer;
			} else {
				out += static_cast<char>(c);
			}
		}
	}
	return out;
}

std::string JsonString(const std::string &text) {
	return "\"" + JsonEscape(text) + "\"";
}

} // namespace duckdb
