/*
 * Checks what stored records depend on: the numbering of record kinds, copies that share nothing,
 * times in whole microseconds and texts cut between characters.
 */
#include "tidewright/src/parser/session_record.hpp"

#include <gtest/gtest.h>

#include "tidewright/src/parser/text_limits.hpp"

namespace tw {
namespace {

TEST(SessionRecord, KindFollowsTheFixedVariantOrder) {
  EXPECT_EQ(SessionRecord(SessionRecord::Conversation{}).kind(), SessionRecord::Kind::Conversation);
  EXPECT_EQ(SessionRecord(SessionRecord::FileEdit{}).kind(), SessionRecord::Kind::FileEdit);
  // The bare numbers pin the positions, so moving an alternative fails here even if the enum moves
  // with it.
  EXPECT_EQ(static_cast<int>(SessionRecord(SessionRecord::Task{}).kind()), 10);
  EXPECT_EQ(static_cast<int>(SessionRecord(SessionRecord::Prompt{}).kind()), 7);
}

TEST(SessionRecord, CloneIsDeepAndOwnsItsTexts) {
  SessionRecord::ToolCall call;
  call.tool_name = "Bash";
  call.tool_input_command = "ls";
  SessionRecord original(call);
  SessionRecord copy = original;
  // The change comes after the copy; with shared storage the copy would now read "rm" too.
  original.get_if<SessionRecord::ToolCall>()->tool_input_command = "rm";
  EXPECT_EQ(copy.get_if<SessionRecord::ToolCall>()->tool_input_command, "ls");
  EXPECT_TRUE(copy.is<SessionRecord::ToolCall>());
  EXPECT_EQ(copy.get_if<SessionRecord::Conversation>(), nullptr);
}

TEST(SessionRecord, TimestampsBecomeMicrosecondsDroppingTheRest) {
  EXPECT_EQ(plat::kUnixEpoch.micros(), 0);
  // The last 999 ns are dropped; rounding would give 6,000,000.
  EXPECT_EQ((Timestamp{5, 999'999'999}).micros(), 5'999'999);
}

TEST(TextLimits, CutsAtTheLastWholeCharacter) {
  const std::string exact(kToolResultLimit, 'a');
  // A text of exactly the limit is kept whole.
  EXPECT_EQ(cut_text(exact, kToolResultLimit), exact);
  // One byte too long, ending in a two-byte character: the whole character goes.
  const std::string longer = std::string(kToolResultLimit - 1, 'a') + "\xC3\xA9";
  EXPECT_EQ(cut_text(longer, kToolResultLimit), std::string(kToolResultLimit - 1, 'a'));
}

}  // namespace
}  // namespace tw
