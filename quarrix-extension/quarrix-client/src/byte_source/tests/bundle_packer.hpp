#pragma once
// Test support: bundles made by the independent packer in tests/peers/bundle.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/testing/run_process.hpp"

namespace quarrix::client::testing {

inline void run_packer(const std::vector<std::string>& args) {
  std::vector<std::string> all{QX_BUNDLE_PACKER};
  all.insert(all.end(), args.begin(), args.end());
  const auto result = plat::testing::run_process("/usr/bin/python3", all);
  ASSERT_EQ(result.status, 0) << result.err;
}

// Packs every file of `folder` into the bundle `out`.
inline void pack_folder(const std::filesystem::path& folder, const std::filesystem::path& out) {
  run_packer({"pack", folder.string(), out.string()});
}

// Writes a bundle whose footer is the packer's crafted `kind`.
inline void craft_bundle(const std::string& kind, const std::filesystem::path& out) {
  run_packer({"craft", kind, out.string()});
}

}  // namespace quarrix::client::testing
