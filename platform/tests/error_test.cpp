/*
 * Checks how an error with a cause is rendered, as an indented report and as a one-line chain.
 */
#include <gtest/gtest.h>

#include "platform/error/error.hpp"

TEST(Error, ReportListsCausesIndented) {
  plat::Error inner("disk full");
  plat::Error outer = inner.context("Failed to save state");
  EXPECT_EQ(outer.report(), "Failed to save state\n\nCaused by:\n    disk full");
  EXPECT_EQ(outer.chain(), "Failed to save state: disk full");
  EXPECT_EQ(inner.report(), "disk full");
}
