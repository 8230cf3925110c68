/*
 * Checks how dialogue answers are parsed, how the certificate search orders its candidates, and
 * how the console prompts. The parsing tests are plain input and output pairs; the search test
 * works in a temporary directory tree, and the console test runs on string streams.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "platform/fs/files.hpp"
#include "platform/testing/temp_dir.hpp"
#include "tidewright/src/setup/setup_answers.hpp"
#include "tidewright/src/setup/setup_console.hpp"

using plat::testing::TempDir;

namespace {

TEST(SetupAnswers, PgwireAddress) {
  struct Case { const char* answer; const char* host; std::uint16_t port; };
  // The split is at the last colon, so "[::1]:6000" keeps its brackets and inner colons in the
  // host. Bad ports lose only the port: 70000 does not fit 16 bits, and in "db: 5" the space is
  // not a digit.
  const Case cases[] = {
      {"localhost:6543", "localhost", 6543}, {"localhost", "localhost", 5432},
      {"localhost:abc", "localhost", 5432},  {"localhost:70000", "localhost", 5432},
      {"db:+7000", "db", 7000},              {"db:-1", "db", 5432},
      {"db:", "db", 5432},                   {"db:++5", "db", 5432},
      {"[::1]:6000", "[::1]", 6000},         {"a:b:65535", "a:b", 65535},
      {"db: 5", "db", 5432},
  };
  for (const auto& c : cases) {
    const auto a = tw::parse_pgwire_address(c.answer);
    EXPECT_EQ(a.host, c.host) << c.answer;
    EXPECT_EQ(a.port, c.port) << c.answer;
  }
}

TEST(SetupAnswers, InvitationIdAndLocalServer) {
  EXPECT_EQ(tw::invitation_id("https://vl.example.com/join?invite=abc-123"), "abc-123");
  EXPECT_EQ(tw::invitation_id("abc-123"), "abc-123");
  EXPECT_EQ(tw::invitation_id("x?invite=one&invite=two "), "two");
  EXPECT_EQ(tw::invitation_id("https://x/?invite=   "), "");
  EXPECT_TRUE(tw::is_local_server("https://localhost:443"));
  EXPECT_TRUE(tw::is_local_server("https://127.0.0.1"));
  EXPECT_FALSE(tw::is_local_server("https://vl.example.com"));
}

TEST(SetupAnswers, CaCandidatesInOrder) {
  TempDir dir;
  const auto old = std::filesystem::current_path();
  std::filesystem::create_directories(dir.path() / "a" / "b");
  // The candidates are relative, so the test moves two levels down: from a/b, "../" reaches a and
  // "../../" reaches the temporary root.
  std::filesystem::current_path(dir.path() / "a" / "b");
  EXPECT_FALSE(tw::find_ca_candidate());
  std::filesystem::create_directories(dir.path() / "ingestion-agent" / "certs");
  ASSERT_TRUE(plat::write_file(dir.path() / "ingestion-agent" / "certs" / "server.crt", "x"));
  // The root is made canonical here because the result is, and the temporary directory may itself
  // lie behind a symbolic link.
  EXPECT_EQ(tw::find_ca_candidate(), std::filesystem::canonical(dir.path()) / "ingestion-agent/certs/server.crt");
  std::filesystem::create_directories(dir.path() / "a" / "ingestion-agent" / "certs");
  ASSERT_TRUE(plat::write_file(dir.path() / "a" / "ingestion-agent" / "certs" / "server.crt", "x"));
  // Both files exist now; the one under a wins because its candidate comes earlier in the list.
  EXPECT_EQ(tw::find_ca_candidate(), std::filesystem::canonical(dir.path()) / "a/ingestion-agent/certs/server.crt");
  // The working directory belongs to the whole process, so it is put back for later tests and
  // before the temporary tree goes away.
  std::filesystem::current_path(old);
}

TEST(SetupConsole, Prompts) {
  // Six lines for the first six prompts: a padded answer, two empty ones, "Yes", "no", and one of
  // spaces that trims to empty.
  std::istringstream in("  answer \n\n\nYes\nno\n  \n");
  std::ostringstream out;
  tw::SetupConsole console(in, out);
  EXPECT_EQ(*console.prompt_line("  Label", "dflt"), "answer");
  EXPECT_EQ(*console.prompt_line("  Label", "dflt"), "dflt");
  EXPECT_EQ(*console.prompt_line("  Label", ""), "");
  EXPECT_TRUE(*console.prompt_yes_no("Q?", false));
  EXPECT_FALSE(*console.prompt_yes_no("Q?", true));
  EXPECT_TRUE(*console.prompt_yes_no("Q?", true));
  // End of input is an empty answer.
  EXPECT_EQ(*console.prompt_line("  Label", "end"), "end");
  EXPECT_FALSE(*console.prompt_yes_no("Q?", false));
  EXPECT_EQ(out.str(),
            "  Label [dflt]:   Label [dflt]:   Label []: Q? [y/N]: Q? [Y/n]: Q? [Y/n]:   Label [end]: Q? [y/N]: ");
  EXPECT_TRUE(console.status());
}

}  // namespace
