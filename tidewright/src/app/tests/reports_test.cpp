/*
 * Pins the exact text of the terminal reports: the backfill, export and provisioning summaries and
 * the small formatting helpers under them. The print tests fill a plain stats or report struct,
 * capture standard output around one print call and compare the text, in full or in part. The
 * fixture keeps colour out, so the expected strings hold no escape codes.
 */
#include <gtest/gtest.h>

#include "platform/term/colour.hpp"
#include "platform/testing/temp_dir.hpp"
#include "tidewright/src/app/reports.hpp"

using plat::testing::ScopedEnv;

namespace {
// The environment members are built before SetUp runs, so the colour decision is reset once the
// variables are in place. TearDown resets it again, so that a decision made under them does not
// reach a later test.
class PlainOutput : public ::testing::Test {
 protected:
  void SetUp() override { plat::term::reset_colour_decision(); }
  void TearDown() override { plat::term::reset_colour_decision(); }
  ScopedEnv force_{"CLICOLOR_FORCE", std::nullopt};
  ScopedEnv no_colour_{"NO_COLOR", "1"};
};
}  // namespace

TEST_F(PlainOutput, FiguresAndLists) {
  EXPECT_EQ(tw::megabytes(1048576 + 524288), "1.5");
  EXPECT_EQ(tw::megabytes(0), "0.0");
  EXPECT_EQ(tw::bracketed({}), "[]");
  EXPECT_EQ(tw::bracketed({"a", "b"}), "[\"a\", \"b\"]");
}

TEST_F(PlainOutput, BackfillReportCountsErrorsNamingTheTopicEitherWay) {
  tw::BackfillStats s;
  s.topics = {"claude.conversations", "claude.tool_calls"};
  // The message spells the table with an underscore while the topic has a dot; the error must
  // still count against claude.tool_calls.
  s.errors = {{"/f", "write to claude_tool_calls failed"}};
  s.records = 12;
  s.batches = 2;
  s.bytes = 1048576;
  // 1.25 is exact in binary and lies halfway, so one decimal rounds to the even digit: 1.2, not
  // 1.3.
  s.elapsed_secs = 1.25;
  ::testing::internal::CaptureStdout();
  tw::print_backfill_report(s);
  const std::string text = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(text,
            "  \u2713 claude.conversations\n"
            "  \u26A0 claude.tool_calls: 1 errors\n"
            "\n"
            "  \u2713 Backfill complete:\n"
            "    Records:  12\n"
            "    Batches:  2\n"
            "    Data:     1.0 MB\n"
            "    Time:     1.2s\n"
            "\n"
            "  \u26A0 1 errors:\n"
            "    \u2717 /f: write to claude_tool_calls failed\n"
            "\n");
}

TEST_F(PlainOutput, BackfillReportTicksOnlyTopicsThatWereSentAndStored) {
  tw::BackfillStats s;
  s.topics = {"claude.conversations", "claude.debug_logs", "claude.telemetry"};
  s.undelivered_topics = {"claude.debug_logs"};
  s.unsaved_topics = {"claude.telemetry"};
  s.state_not_saved = "No space left on device";
  ::testing::internal::CaptureStdout();
  tw::print_backfill_report(s);
  const std::string text = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(text.substr(0, text.find("\n\n")),
            "  \u2713 claude.conversations\n"
            "  \u2717 claude.debug_logs: not confirmed\n"
            "  \u2717 claude.telemetry: offsets not saved");
  EXPECT_NE(text.find("\u2717 Backfill incomplete:"), std::string::npos);
}

TEST_F(PlainOutput, ExportSummaryShowsTenErrorsThenTheRest) {
  // Ten errors just fit; with twelve, f0 to f9 are shown and the other two are only counted.
  for (int total : {10, 12}) {
    tw::BackfillStats s;
    for (int i = 0; i < total; ++i) s.errors.emplace_back("f" + std::to_string(i), "bad");
    ::testing::internal::CaptureStdout();
    tw::print_export_summary(s);
    const std::string text = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(text.find("    \u2717 f9: bad\n"), std::string::npos);
    EXPECT_EQ(text.find("f10"), std::string::npos);
    EXPECT_EQ(text.find("... and 2 more") != std::string::npos, total == 12);
  }
}

TEST_F(PlainOutput, ProvisionReportAlwaysShowsCreatedAndFullText) {
  tw::ProvisionReport r;
  r.tables_created = {"claude.sessions"};
  ::testing::internal::CaptureStdout();
  tw::print_provision_report(r);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\nProvisioning Report:\n  Tables created: [\"claude.sessions\"]\n  Quarrix FTS enabled: []\n");
}
