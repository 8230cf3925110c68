#pragma once
// Test support: a copy of the fixture home (Claude Code and Codex trees) in a temporary directory,
// with HOME pointing at it.

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/testing/temp_dir.hpp"

namespace tw::testing {

class FixtureHome {
 public:
  FixtureHome() : home_env_("HOME", dir_.path().string()), user_env_("USER", "tester") {
    std::filesystem::copy(TW_FIXTURE_HOME, dir_.path(), std::filesystem::copy_options::recursive);
  }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path claude() const { return dir_.path() / ".claude"; }
  std::filesystem::path codex() const { return dir_.path() / ".codex"; }
  std::filesystem::path transcript() const { return claude() / "projects/-work-app/s1.jsonl"; }

  static void append(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::app | std::ios::binary);
    out << text;
  }

 private:
  plat::testing::TempDir dir_;
  plat::testing::ScopedEnv home_env_;
  plat::testing::ScopedEnv user_env_;
};

}  // namespace tw::testing
