#include <gtest/gtest.h>

#include "tidewright/src/auth/server_url.hpp"

namespace {

TEST(ServerUrl, PlainHttpOnlyToThisMachine) {
  struct Case { const char* url; bool ok; };
  // The refused rows include hosts that merely begin with a loopback name or address, and
  // "localhost" as user info, where the host is the part after the '@'.
  const Case cases[] = {
      {"https://vesperline.example.com", true}, {"https://10.0.0.1:8443/base", true},
      {"http://localhost:8080", true},          {"http://LOCALHOST", true},
      {"http://127.0.0.1:3000/x", true},        {"http://127.8.9.10", true},
      {"http://[::1]:8080", true},              {"HTTP://127.0.0.1", true},
      {"http://vesperline.example.com", false}, {"http://10.0.0.1:8080", false},
      {"http://localhost.example.com", false},  {"http://127.0.0.1.example.com", false},
      {"http://user@example.com", false},       {"http://localhost@example.com", false},
      {"http://[::2]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(tw::check_server_url(c.url)), c.ok) << c.url;
  auto refused = tw::check_server_url("http://example.com");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("https://"), std::string::npos);
}

}  // namespace
