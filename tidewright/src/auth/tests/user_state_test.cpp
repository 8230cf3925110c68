/*
 * Checks how an account is split on disk between a readable state file and a separate secret
 * store, and which state files the loader accepts. Every test works in a temporary home without a
 * session bus, so the secret store is the file variant and its permissions can be inspected.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/fs/files.hpp"
#include "platform/testing/temp_dir.hpp"
#include "tidewright/src/auth/secret_store.hpp"
#include "tidewright/src/auth/user_state.hpp"
#include "tidewright/src/config/paths.hpp"

using plat::testing::ScopedEnv;
using plat::testing::TempDir;

namespace {

class UserStateTest : public ::testing::Test {
 protected:
  // Declared first because `home_env` takes its path during construction.
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  ScopedEnv no_bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
};

TEST_F(UserStateTest, FileNameFromAddress) {
  const auto dir = home.path() / ".vesperline" / "tidewright";
  EXPECT_EQ(tw::user_state_file("dev@example.com"), dir / "dev_at_example.com.json");
  EXPECT_EQ(tw::user_state_file("a@b@c"), dir / "a_at_b_at_c.json");
  EXPECT_EQ(tw::user_state_file("plain"), dir / "plain.json");
}

TEST_F(UserStateTest, SecretsStayOutOfTheStateFile) {
  // The permission checks below look for secrets in files, so they only mean something when the
  // keyring is not in use.
  ASSERT_EQ(tw::active_secret_store(), tw::SecretStoreKind::File);
  tw::UserState s{"dev@example.com", "sid=1; Path=/", "JBSWY3DPEHPK3PXP", {"admin"}, "pa$$word-123"};
  ASSERT_TRUE(tw::save_user_state(s.email, s));
  const auto file = tw::user_state_file(s.email);
  auto text = plat::read_text_file(file);
  ASSERT_TRUE(text);
  // The exact text shows that password, TOTP secret and session cookie are all left out, not
  // written as empty members.
  EXPECT_EQ(*text, "{\n  \"email\": \"dev@example.com\",\n  \"assigned_roles\": [\n    \"admin\"\n  ]\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The secret file is readable by the user only and is not taken for a user state.
  for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) {
    if (e.path() == file) continue;
    EXPECT_NE(e.path().extension(), ".json");
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  auto loaded = tw::load_user_state(s.email);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(*loaded);
  EXPECT_EQ((*loaded)->password, s.password);
  EXPECT_EQ((*loaded)->mfa_secret, s.mfa_secret);
  EXPECT_EQ((*loaded)->assigned_roles, s.assigned_roles);
  // The cookie is not kept in either place, so a loaded state needs a new login before it can make
  // requests.
  EXPECT_EQ((*loaded)->session_cookie, "");

  // Losing the secrets does not make the account unreadable: the state still loads, with both
  // secrets empty.
  ASSERT_TRUE(tw::remove_account_secrets(s.email));
  loaded = tw::load_user_state(s.email);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->password, "");
  EXPECT_EQ((*loaded)->mfa_secret, "");
}

TEST_F(UserStateTest, ReadingRules) {
  // The dereference reaches the optional inside a successful result: a missing file means no
  // account, not an error. An empty file, the last row below, is an error.
  EXPECT_FALSE(*tw::load_user_state("nobody@example.com"));
  struct Case { std::string text; bool ok; };
  // Unknown members are ignored and a positional array is accepted, but a missing role list, a
  // duplicate member, a wrong type or trailing text refuses the whole file.
  const Case cases[] = {
      {R"({"email":"x@y","assigned_roles":[]})", true},
      {R"({"email":"x@y","assigned_roles":[],"password":"p","mfa_secret":"M","session_cookie":"c","other":1})", true},
      {R"(["x@y",["r"]])", true},
      {R"({"email":"x@y"})", false},
      {R"({"email":"x@y","assigned_roles":[1]})", false},
      {R"({"email":"x@y","email":"x@y","assigned_roles":[]})", false},
      {R"({"email":"x@y","assigned_roles":[],"password":5})", false},
      {R"({"email":"x@y","assigned_roles":[]} trailing)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(plat::create_dirs(tw::user_state_dir()));
    ASSERT_TRUE(plat::write_file(tw::user_state_file("x@y"), c.text));
    auto r = tw::load_user_state("x@y");
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.text;
  }
  // No secrets were saved for this address, so the values found in the state file itself are the
  // ones returned.
  ASSERT_TRUE(plat::write_file(tw::user_state_file("x@y"),
                               R"({"email":"x@y","assigned_roles":[],"password":"p","mfa_secret":"M"})"));
  auto r = tw::load_user_state("x@y");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->password, "p");
  EXPECT_EQ((*r)->mfa_secret, "M");
}

}  // namespace
