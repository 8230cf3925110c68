/*
 * Checks the reading rules for credentials on JSON texts, then a save and a load through the real
 * path functions. HOME points to a temporary directory first, so credentials_path() leads there
 * and the user's own file is not touched.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/fs/files.hpp"
#include "platform/testing/temp_dir.hpp"
#include "tidewright/src/config/credentials.hpp"
#include "tidewright/src/config/paths.hpp"

using plat::testing::ScopedEnv;
using plat::testing::TempDir;

namespace {
// The five required members without their braces, so that a case can add further members or
// trailing text.
const std::string kRequired =
    R"("server_url":"https://s","pgwire_host":"h","pgwire_port":5432,"flight_url":"grpc+tls://f:1","auth_token":"t")";
}

// ca_cert_path may be null but topic_tokens may not; unknown keys are skipped, and a repeated
// known key is refused. 65536 is one past the largest 16-bit port. An array is read by position,
// so five values do in place of the five required members and four do not.
TEST(Credentials, ReadingRules) {
  struct Case { std::string text; bool ok; };
  const Case cases[] = {
      {"{" + kRequired + "}", true},
      {"{" + kRequired + R"(,"ca_cert_path":null,"unknown":{"x":[1]}})", true},
      {"{" + kRequired + R"(,"topic_tokens":null})", false},
      {"{" + kRequired + R"(,"topic_tokens":{"a":1}})", false},
      {R"({"server_url":"s","pgwire_host":"h","pgwire_port":5432,"flight_url":"f","topic_tokens":{}})", false},
      {R"({"server_url":"s","pgwire_host":"h","pgwire_port":65536,"flight_url":"f","auth_token":"t"})", false},
      {R"({"server_url":"s","pgwire_host":"h","pgwire_port":"5432","flight_url":"f","auth_token":"t"})", false},
      {R"({"server_url":"s","server_url":"s","pgwire_host":"h","pgwire_port":1,"flight_url":"f","auth_token":"t"})", false},
      {R"({"Server_url":"s","pgwire_host":"h","pgwire_port":1,"flight_url":"f","auth_token":"t"})", false},
      {"{" + kRequired + "} x", false},
      {"\xEF\xBB\xBF{" + kRequired + "}", false},
      {R"(["s","h",5432,"f","t"])", true},
      {R"(["s","h",5432,"f"])", false},
  };
  for (const auto& c : cases) {
    auto r = tw::parse_credentials(c.text);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.text << (r ? "" : " -> " + r.error().message());
  }
  // Inside topic_tokens a repeated key is no error: the last value wins.
  auto r = tw::parse_credentials("{" + kRequired + R"(,"topic_tokens":{"claude_tool_calls":"a","x":"1","x":"2"}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->topic_tokens.at("x"), "2");
  EXPECT_FALSE(r->ca_cert_path);
}

TEST(Credentials, SaveWritesPrivateFileInKeyOrderAndLoadsBack) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  // Having no file yet is a success that holds no value, distinct from a failed read.
  auto none = tw::load_credentials();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  tw::Credentials c{"https://s", "h", 5432, "grpc://f", "tok\"en", std::nullopt, std::nullopt, {}};
  ASSERT_TRUE(tw::save_credentials(c));
  const auto text = *plat::read_file(tw::credentials_path());
  // Unset optionals are written as null, not left out.
  EXPECT_EQ(text,
            "{\n  \"server_url\": \"https://s\",\n  \"pgwire_host\": \"h\",\n  \"pgwire_port\": 5432,\n"
            "  \"flight_url\": \"grpc://f\",\n  \"auth_token\": \"tok\\\"en\",\n  \"ca_cert_path\": null,\n"
            "  \"catalog_name\": null,\n  \"topic_tokens\": {}\n}");
  // The file holds tokens, so only its owner may read and write it.
  struct stat st {};
  ASSERT_EQ(::stat(tw::credentials_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  c.topic_tokens["claude.conversations"] = "x";
  c.ca_cert_path = "/ca.pem";
  ASSERT_TRUE(tw::save_credentials(c));
  auto loaded = tw::load_credentials();
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->topic_tokens.at("claude.conversations"), "x");
  EXPECT_EQ((*loaded)->ca_cert_path, "/ca.pem");
  EXPECT_EQ((*loaded)->auth_token, "tok\"en");
}
