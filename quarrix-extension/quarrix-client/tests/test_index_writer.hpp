#pragma once
// Test support: writes an index of two segments (500 and 37 documents with a stored title and a body,
// both indexed with positions) through the engine's segment writer, committed into `folder`.

#include <filesystem>

namespace quarrix::client::testing {

// `seed` picks the random bodies: indexes of different seeds answer queries differently.
void write_test_index(const std::filesystem::path& folder, unsigned seed = 22);

}  // namespace quarrix::client::testing
