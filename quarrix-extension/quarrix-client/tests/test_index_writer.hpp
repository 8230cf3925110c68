#pragma once
// Test support: writes an index of two segments (500 and 37 documents with a stored title and a body,
// both indexed with positions) through the engine's segment writer, committed into `folder`.

#include <filesystem>

namespace quarrix::client::testing {

void write_test_index(const std::filesystem::path& folder);

}  // namespace quarrix::client::testing
