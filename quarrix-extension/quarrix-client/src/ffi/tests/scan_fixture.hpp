#pragma once
// Test support: index folders for the entry points, one segment per list of documents, with a raw
// `id` (stored, fast), an indexed `size` (u64, stored, fast) and a stored text `body`, and deleted
// documents per segment.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quarrix::client::testing {

struct ScanDoc {
  std::string id;
  std::uint64_t size = 0;
  std::string body;
};

struct ScanSegment {
  std::vector<ScanDoc> docs;
  std::vector<std::uint32_t> deleted;
};

void write_scan_index(const std::filesystem::path& folder, const std::vector<ScanSegment>& segments);

}  // namespace quarrix::client::testing
