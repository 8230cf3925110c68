#pragma once
// The reader tests' temporary directory: the shared one of the platform's test support.

#include "platform/testing/temp_dir.hpp"

namespace tw::testing {

using TempDir = plat::testing::TempDir;

}  // namespace tw::testing
