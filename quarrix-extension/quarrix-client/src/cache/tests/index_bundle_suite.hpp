#pragma once
// Test support for the openers: one test index folder ("index") and its bundle ("index.bundle"),
// written once for a whole suite, with the S3 connector reset after every test.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/testing/temp_dir.hpp"
#include "quarrix-extension/quarrix-client/src/byte_source/tests/bundle_packer.hpp"
#include "quarrix-extension/quarrix-client/src/cache/s3_connector.hpp"
#include "quarrix-extension/quarrix-client/tests/test_index_writer.hpp"

namespace quarrix::client::testing {

class IndexBundleSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new plat::testing::TempDir();
    std::filesystem::create_directory(*dir_ / "index");
    ASSERT_NO_FATAL_FAILURE(write_test_index(*dir_ / "index"));
    ASSERT_NO_FATAL_FAILURE(pack_folder(*dir_ / "index", *dir_ / "index.bundle"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void TearDown() override { set_s3_connector({}); }

  static std::filesystem::path path(const std::string& name) { return *dir_ / name; }

  static inline plat::testing::TempDir* dir_ = nullptr;
};

}  // namespace quarrix::client::testing
