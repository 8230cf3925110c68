// Writes the index folder the C caller reads: two segments of ids c0..c9 (size = 10 * n, body
// "odd"/"even"), with c6 deleted in the second. Usage: write_c_caller_index <folder>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "quarrix-extension/quarrix-client/src/ffi/tests/scan_fixture.hpp"

int main(int argc, char** argv) {
  using quarrix::client::testing::ScanDoc;
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_c_caller_index <folder>\n");
    return 2;
  }
  try {
    const std::filesystem::path folder = argv[1];
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::vector<ScanDoc> first, second;
    for (int i = 0; i < 10; ++i) {
      (i < 5 ? first : second)
          .push_back({"c" + std::to_string(i), static_cast<std::uint64_t>(i * 10), i % 2 == 0 ? "even" : "odd"});
    }
    quarrix::client::testing::write_scan_index(folder, {{first, {}}, {second, {1}}});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "write_c_caller_index: %s\n", e.what());
    return 1;
  }
  return 0;
}
