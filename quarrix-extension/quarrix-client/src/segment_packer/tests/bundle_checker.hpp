#pragma once
// Test support: the independent bundle checker in tests/peers/bundle, run on a bundle file.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/run_process.hpp"

namespace quarrix::client::testing {

struct CheckedEntry {
  std::string name;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const CheckedEntry&, const CheckedEntry&) = default;
};

// The checker's file table; a layout violation fails the test.
inline std::vector<CheckedEntry> check_bundle(const std::filesystem::path& bundle) {
  const auto result = plat::testing::run_process("/usr/bin/python3", {QX_BUNDLE_CHECKER, bundle.string()});
  EXPECT_EQ(result.status, 0) << result.err;
  std::vector<CheckedEntry> out;
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    const auto a = line.find('\t');
    const auto b = line.find('\t', a + 1);
    out.push_back({line.substr(0, a), std::stoull(line.substr(a + 1, b - a - 1)), std::stoull(line.substr(b + 1))});
  }
  return out;
}

}  // namespace quarrix::client::testing
