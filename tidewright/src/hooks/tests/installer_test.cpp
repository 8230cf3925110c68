/*
 * Checks how hook entries are added to and taken out of the user's settings.json. The fixture
 * points HOME at a temporary directory, and its write and read helpers work on the settings file
 * there. A test usually prepares that file, calls install_hooks or uninstall_hooks, and compares
 * the resulting text. Many checks are on exact text, so a change in indentation or key order
 * breaks them even if the JSON means the same.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/fs/files.hpp"
#include "platform/fs/home.hpp"
#include "platform/testing/temp_dir.hpp"
#include "tidewright/src/hooks/installer.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;

// The order matches the one in which a fresh install writes the events, as the text left after
// uninstalling shows.
const char* const kEvents[] = {"PostToolUse",  "Stop",          "UserPromptSubmit", "SessionStart",
                               "SessionEnd",   "SubagentStart", "SubagentStop"};

class InstallerTest : public ::testing::Test {
 protected:
  // Has to be declared first: the next two members are initialised from its path, and members are
  // set up in declaration order and destroyed in reverse.
  plat::testing::TempDir home;
  plat::testing::ScopedEnv env{"HOME", home.path().string()};
  fs::path settings = home.path() / ".claude" / "settings.json";

  // The ASSERT leaves only this helper, so the calling test carries on after a failed write.
  void write(const std::string& text) {
    fs::create_directories(settings.parent_path());
    ASSERT_TRUE(plat::write_file(settings, text));
  }
  // An unreadable file gives a marker text, which then shows up in the failed comparison.
  std::string read() { return plat::read_file(settings).value_or("<missing>"); }
};

// What install writes for one event and port, in the file's own form.
std::string our_group(int port, const char* route, const std::string& indent) {
  // The first brace has no indent because callers search from the brace itself. `indent` is that
  // of the group: with 6 spaces, the "hooks" key sits at 8 and the "url" key at 12. Keys within
  // the group are in alphabetical order.
  return "{\n" + indent + "  \"hooks\": [\n" + indent + "    {\n" + indent + "      \"timeout\": 5,\n" + indent +
         "      \"type\": \"http\",\n" + indent + "      \"url\": \"http://localhost:" + std::to_string(port) + route +
         "\"\n" + indent + "    }\n" + indent + "  ],\n" + indent + "  \"matcher\": \"\"\n" + indent + "}";
}

TEST_F(InstallerTest, InstallCreatesTheFileAndIsIdempotent) {
  ASSERT_TRUE(install_hooks(9876));
  const std::string first = read();
  const std::string start = "{\n  \"hooks\": {\n    \"PostToolUse\": [\n      {\n        \"hooks\"";
  EXPECT_EQ(first.substr(0, start.size()), start);
  EXPECT_NE(first.find(our_group(9876, "/hook/subagent-stop", "      ")), std::string::npos);
  EXPECT_EQ(first.back(), '}');
  for (const char* e : kEvents) EXPECT_NE(first.find(std::string("\"") + e + "\": ["), std::string::npos) << e;
  // The second install must leave the text identical, which also rules out a duplicate group.
  ASSERT_TRUE(install_hooks(9876));
  EXPECT_EQ(read(), first);

  // A second port adds a second group per event; uninstalling it takes out only that one.
  ASSERT_TRUE(install_hooks(9999));
  EXPECT_NE(read().find("http://localhost:9999/hook/tool"), std::string::npos);
  ASSERT_TRUE(uninstall_hooks(9999));
  EXPECT_EQ(read(), first);
  // Taking out the last group leaves an empty array for each event; the event keys and the "hooks"
  // object stay.
  ASSERT_TRUE(uninstall_hooks(9876));
  EXPECT_EQ(read(),
            "{\n  \"hooks\": {\n    \"PostToolUse\": [],\n    \"Stop\": [],\n    \"UserPromptSubmit\": [],\n"
            "    \"SessionStart\": [],\n    \"SessionEnd\": [],\n    \"SubagentStart\": [],\n    \"SubagentStop\": []\n  }\n}");
}

TEST_F(InstallerTest, UsersOwnSettingsAndHooksSurviveInstallAndUninstall) {
  // CRLF line ends, the user's key order, a foreign group, a group mixing the user's hook with ours,
  // numbers and non-ASCII text.
  const std::string user =
      "{\r\n  \"theme\": \"dark\",\r\n  \"hooks\": {\r\n    \"PostToolUse\": [\r\n"
      "      {\"matcher\": \"Bash\", \"hooks\": [{\"type\": \"command\", \"command\": \"echo caf\\u00e9\"}]}\r\n    ],\r\n"
      "    \"Stop\": [{\"matcher\": \"\", \"hooks\": [{\"type\": \"command\", \"command\": \"notify\"},"
      " {\"type\": \"http\", \"url\": \"http://localhost:9876/hook/stop\", \"timeout\": 5}]}],\r\n"
      "    \"Notification\": [{\"hooks\": []}]\r\n  },\r\n  \"cleanupPeriodDays\": 1.50,\r\n  \"big\": 18446744073709551615\r\n}\r\n";
  write(user);
  ASSERT_TRUE(install_hooks(9876));
  const std::string installed = read();
  // The file is written anew, not patched, so CRLF becomes LF and 1.50 becomes 1.5, while the key
  // order is kept.
  EXPECT_EQ(installed.find('\r'), std::string::npos);
  EXPECT_LT(installed.find("\"theme\""), installed.find("\"hooks\""));
  EXPECT_LT(installed.find("\"hooks\""), installed.find("\"cleanupPeriodDays\": 1.5"));
  // This is 2^64 - 1, too large for a signed 64-bit integer and not exact as a double, so it must
  // not pass through either.
  EXPECT_NE(installed.find("\"big\": 18446744073709551615"), std::string::npos);
  // The escape comes back as the two UTF-8 bytes of the character itself.
  EXPECT_NE(installed.find("echo caf\xc3\xa9"), std::string::npos);
  // The user's group stays first; ours follows it.
  EXPECT_LT(installed.find("\"matcher\": \"Bash\""), installed.find("http://localhost:9876/hook/tool"));
  // The mixed group counts as ours: nothing is added to "Stop".
  EXPECT_EQ(installed.find("http://localhost:9876/hook/stop"), installed.rfind("http://localhost:9876/hook/stop"));

  ASSERT_TRUE(uninstall_hooks(9876));
  const std::string removed = read();
  EXPECT_EQ(removed.find("localhost:9876"), std::string::npos);
  EXPECT_NE(removed.find("\"matcher\": \"Bash\""), std::string::npos);
  // The user's own hook in the mixed group stays, in its group.
  EXPECT_NE(removed.find("\"Stop\": [\n      {\n        \"matcher\": \"\",\n        \"hooks\": [\n          {\n"
                         "            \"type\": \"command\",\n            \"command\": \"notify\"\n          }\n        ]"),
            std::string::npos)
      << removed;
  // A group whose hooks list was empty from the start is kept; being empty is no reason to remove
  // it.
  EXPECT_NE(removed.find("\"Notification\": [\n      {\n        \"hooks\": []\n      }\n    ]"), std::string::npos);
}

TEST_F(InstallerTest, EntriesWithTheFormerTimeoutAreRecognisedAndBounded) {
  // Earlier installs wrote 1000, which Claude Code reads as seconds.
  const std::string former =
      "{\"hooks\": {\"PostToolUse\": [{\"hooks\": [{\"timeout\": 1000, \"type\": \"http\", "
      "\"url\": \"http://localhost:9876/hook/tool\"}], \"matcher\": \"\"}],"
      " \"Stop\": [{\"hooks\": [{\"timeout\": 1000, \"type\": \"http\", \"url\": \"http://localhost:7000/hook/stop\"}],"
      " \"matcher\": \"\"}]}}";
  write(former);
  // Recognition does not depend on the timeout: the entry with 1000 is removed as well.
  ASSERT_TRUE(uninstall_hooks(9876));
  EXPECT_EQ(read().find("localhost:9876"), std::string::npos);

  // The uninstall above changed the file, so the old text is put back before install is tried.
  write(former);
  ASSERT_TRUE(install_hooks(9876));
  const std::string installed = read();
  // The old entry now has the form a new install writes, with a timeout of 5. The next check finds
  // its URL just once, so it was replaced and not joined by a second.
  EXPECT_NE(installed.find(our_group(9876, "/hook/tool", "      ")), std::string::npos) << installed;
  EXPECT_EQ(installed.find("http://localhost:9876/hook/tool"), installed.rfind("http://localhost:9876/hook/tool"));
  // Another port's entry is not ours to change.
  EXPECT_NE(installed.find("\"timeout\": 1000,\n            \"type\": \"http\",\n            \"url\": "
                           "\"http://localhost:7000/hook/stop\""),
            std::string::npos)
      << installed;
}

TEST_F(InstallerTest, RefusedDocumentsAreLeftUntouched) {
  struct Case {
    std::string text;
    // Left empty where the wording is not fixed; the test then only requires that some message is
    // given.
    std::string install_error;  // start of the message
    // Uninstall accepts valid JSON of an unexpected shape, as there is nothing of ours to find in
    // it, but fails on text that does not parse.
    bool uninstall_ok;
    bool uninstall_rewrites = false;
  };
  const Case cases[] = {
      {"[1, 2]", "settings.json root is not a JSON object", true},
      {"{\"hooks\": []}", "settings.json 'hooks' is not a JSON object", true},
      // The uninstaller passes over an event that is not an array and writes the rest back.
      {"{\"hooks\": {\"PostToolUse\": [], \"Stop\": {}}}", "hooks.Stop is not an array", true, true},
      {"\xEF\xBB\xBF{}", "", false},  // a byte-order mark is not JSON
      {"", "", false},
      {"{\"a\": 1,}", "", false},
      {"{\"a\": \"\xff\"}", "", false},  // not UTF-8
  };
  for (const auto& c : cases) {
    write(c.text);
    auto installed = install_hooks(9876);
    // Ends the test on an unexpected success, since the next lines read the error.
    ASSERT_FALSE(installed) << c.text;
    EXPECT_EQ(installed.error().message().substr(0, c.install_error.size()), c.install_error);
    EXPECT_FALSE(installed.error().message().empty());
    // Checked before uninstall runs, because uninstall may rewrite the file itself.
    EXPECT_EQ(read(), c.text);
    EXPECT_EQ(uninstall_hooks(9876).has_value(), c.uninstall_ok) << c.text;
    if (c.uninstall_rewrites) {
      EXPECT_EQ(read(), "{\n  \"hooks\": {\n    \"PostToolUse\": [],\n    \"Stop\": {}\n  }\n}");
    } else {
      EXPECT_EQ(read(), c.text);
    }
  }
}

TEST_F(InstallerTest, UninstallWithoutFileAndInstallWithoutHome) {
  // With no settings file there is nothing to remove. That counts as success, and not even the
  // directory is created.
  ASSERT_TRUE(uninstall_hooks(9876));
  EXPECT_FALSE(fs::exists(settings.parent_path()));

  // Overrides the fixture's HOME for the rest of this test.
  plat::testing::ScopedEnv no_home("HOME", "");
  // If a home were found here, install would write to the account's real settings.
  if (plat::home_or_empty().empty()) {  // only where the passwd entry gives no home either
    EXPECT_EQ(install_hooks(9876).error().message(), "Could not determine home directory");
  }
}

TEST_F(InstallerTest, ALinkedSettingsFileStaysALink) {
  const fs::path real = home.path() / "dotfiles" / "claude-settings.json";
  fs::create_directories(real.parent_path());
  ASSERT_TRUE(plat::write_file(real, "{\"model\": \"x\"}", 0600));
  fs::create_directories(settings.parent_path());
  fs::create_symlink(real, settings);
  ASSERT_TRUE(install_hooks(9876));
  // Renaming a new file over the link's own path would leave a regular file here and the real one
  // unchanged.
  EXPECT_TRUE(fs::is_symlink(settings));
  EXPECT_NE(plat::read_file(real)->find("http://localhost:9876/hook/tool"), std::string::npos);
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Exactly one entry in the directory means no temporary file was left beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(real.parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace tw
