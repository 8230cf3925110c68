/*
 * Checks the parts of the transport that work on plain text, without a socket or a child process:
 * judging response bytes, building the request line and judging a table of listening sockets. For
 * responses, outcome() flattens the result into one string and failure() builds the matching error
 * string, so a single comparison covers the success flag, the code, the message and the member
 * order.
 */
#include <gtest/gtest.h>

#include "agent-memory/src/listener_owner.hpp"
#include "agent-memory/src/transport.hpp"

namespace agent_memory {
namespace {

std::string outcome(std::string_view bytes, std::string_view schema = kSearchSchema) {
  TransportOutcome o = check_response(bytes, schema);
  return (o.ok ? "ok " : "error ") + write_compact(o.value);
}

// The message is inserted without escaping, so it must not contain quotes, backslashes or control
// characters.
std::string failure(std::string_view message) {
  return "error {\"code\":\"service_unavailable\",\"message\":\"" + std::string(message) +
         "\",\"schema_version\":\"agent-memory-error-v1\"}";
}

TEST(Response, StrictChecks) {
  const std::string search_out = R"({"schema_version":"agent-memory-search-v1","mode":"m"})";
  const std::string app_error = R"({"schema_version":"agent-memory-error-v1","code":"x","message":"","extra":[1]})";
  // A response needs protocol_version 1 and a boolean ok, with an output object of the requested
  // schema on success or an error object on failure. The opposite member may be null, as
  // "error":null shows, but an object there is refused, and so are unknown or repeated members and
  // a second value after the first. Blanks and a line break at the end are accepted. An error
  // object needs a string code and message but may carry extra members. The number 1e999 is
  // refused because it does not fit a double.
  const std::vector<std::tuple<std::string, std::string_view, std::string>> cases = {
      {R"({"protocol_version":1,"ok":true,"output":)" + search_out + "}", kSearchSchema,
       R"(ok {"mode":"m","schema_version":"agent-memory-search-v1"})"},
      {R"({"ok":true,"output":)" + search_out + R"(,"protocol_version":1,"error":null} )" "\n", kSearchSchema,
       R"(ok {"mode":"m","schema_version":"agent-memory-search-v1"})"},
      {R"({"protocol_version":1,"ok":true,"output":)" + search_out + "}", kContextSchema,
       failure("invalid agent-memory response")},
      {R"({"protocol_version":1,"ok":true,"output":"text"})", kSearchSchema, failure("invalid agent-memory response")},
      {R"({"protocol_version":1,"ok":true})", kSearchSchema, failure("invalid agent-memory response")},
      {R"({"protocol_version":1,"ok":true,"output":)" + search_out + R"(,"error":{}})", kSearchSchema,
       failure("invalid agent-memory response")},
      {R"({"protocol_version":1,"ok":"true","output":)" + search_out + "}", kSearchSchema,
       failure("invalid agent-memory response")},
      {R"({"protocol_version":1,"ok":true,"output":)" + search_out + R"(,"more":1})", kSearchSchema,
       failure("invalid agent-memory response")},
      {R"({"protocol_version":1,"protocol_version":1,"ok":true,"output":)" + search_out + "}", kSearchSchema,
       failure("invalid agent-memory response")},
      {R"({"protocol_version":1,"ok":true,"output":)" + search_out + "}{}", kSearchSchema,
       failure("invalid agent-memory response")},
      {R"({"protocol_version":2,"ok":true,"output":)" + search_out + "}", kSearchSchema,
       failure("invalid agent-memory response")},
      {R"({"ok":true,"output":)" + search_out + "}", kSearchSchema, failure("invalid agent-memory response")},
      {R"({"protocol_version":1,"ok":true,"output":{"schema_version":"agent-memory-search-v1","n":1e999}})",
       kSearchSchema, failure("invalid agent-memory response")},
      {R"({"protocol_version":1,"ok":false,"error":)" + app_error + "}", kSearchSchema,
       R"(error {"code":"x","extra":[1],"message":"","schema_version":"agent-memory-error-v1"})"},
      {R"({"protocol_version":1,"ok":false,"output":{},"error":)" + app_error + "}", kSearchSchema,
       failure("invalid agent-memory response")},
      {R"({"protocol_version":1,"ok":false,"error":{"schema_version":"agent-memory-error-v1","code":"x"}})",
       kSearchSchema, failure("invalid agent-memory response")},
      {R"({"protocol_version":1,"ok":false,"error":{"schema_version":"agent-memory-error-v1","code":3,"message":"m"}})",
       kSearchSchema, failure("invalid agent-memory response")},
      {R"({"protocol_version":1,"ok":false})", kSearchSchema, failure("invalid agent-memory response")},
      {"", kSearchSchema, failure("agent-memory response too large")},
      {"[1]", kSearchSchema, failure("invalid agent-memory response")},
  };
  // The response text is added to the failure message, since the cases have no names.
  for (const auto& [bytes, schema, expected] : cases) EXPECT_EQ(outcome(bytes, schema), expected) << bytes;
}

TEST(Response, SizeLimit) {
  const std::string body = R"({"protocol_version":1,"ok":true,"output":{"schema_version":"agent-memory-search-v1"}})";
  // Trailing blanks are valid, so padding reaches the limit without changing the content. They
  // count towards the size all the same: one more blank turns the accepted response into a refused
  // one.
  std::string exact = body + std::string(MAX_RESPONSE_BYTES - body.size(), ' ');
  EXPECT_TRUE(check_response(exact, kSearchSchema).ok);
  exact += ' ';
  EXPECT_EQ(outcome(exact), failure("agent-memory response too large"));
}

TEST(Response, NumbersKeepTheirValue) {
  // The largest unsigned and the smallest signed 64-bit integers must come through digit for
  // digit, which a detour through double would not allow. Negative zero is written as 0.
  EXPECT_EQ(outcome(R"({"protocol_version":1,"ok":true,"output":{"schema_version":"agent-memory-search-v1",)"
                    R"("a":18446744073709551615,"b":-9223372036854775808,"c":1.5,"d":-0,"e":[true,null]}})"),
            R"(ok {"a":18446744073709551615,"b":-9223372036854775808,"c":1.5,"d":0,"e":[true,null],)"
            R"("schema_version":"agent-memory-search-v1"})");
}

TEST(Request, LineLayout) {
  AgentMemorySearchInput in;
  in.query = "q";
  in.all_projects = true;
  in.limit = 3;
  // Compares the complete line because the member order is fixed: version, token, operation, then
  // input. The limit is a plain number here, while the unset timestamps and cursor are null.
  EXPECT_EQ(build_request_json(std::string(64, 'b'), in),
            R"({"protocol_version":1,"token":")" + std::string(64, 'b') +
                R"(","operation":"search","input":{"query":"q","project_key":null,"all_projects":true,)"
                R"("agent_sources":[],"user_keys":[],"team_keys":[],"org_keys":[],"start_timestamp_us":null,)"
                R"("end_timestamp_us":null,"limit":3,"cursor":null}})");
  AgentMemoryContextInput ctx;
  // An untouched context input is still built, with an empty generation, and the one-character
  // token shows that the builder does not check the token's length.
  EXPECT_NE(build_request_json("t", ctx).find(R"("operation":"context","input":{"generation":"")"),
            std::string::npos);
}

TEST(ListenerOwner, JudgesTheListenersOfAPort) {
  // Port 0x1F90 = 8080.
  const std::string v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1\n"
      "   1: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 2 1\n"
      "   2: 0A000001:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 3 1\n";
  // Row 1 must be ignored: if its user 0 counted, port 8080 would not belong to user 1000 alone.
  EXPECT_EQ(judge_listeners(v4, 8080, 1000, false), ListenerCheck::Owned);
  EXPECT_EQ(judge_listeners(v4, 8080, 1001, false), ListenerCheck::Foreign);
  EXPECT_EQ(judge_listeners(v4, 8081, 0, false), ListenerCheck::NoListener);  // not a loopback address
  // A port without a row gives NoListener and not Foreign, so the two situations stay
  // distinguishable.
  EXPECT_EQ(judge_listeners(v4, 9, 1000, false), ListenerCheck::NoListener);
  // The all-zero IPv6 address listens on all interfaces, loopback included, so this row has to
  // count as a listener for the port.
  const std::string v6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000     0        0 4 1\n";
  // The last argument tells that the table has the IPv6 layout, with 32 hexadecimal digits per
  // address instead of 8.
  EXPECT_EQ(judge_listeners(v6, 8080, 0, true), ListenerCheck::Owned);
  EXPECT_EQ(judge_listeners(v6, 8080, 5, true), ListenerCheck::Foreign);
}

}  // namespace
}  // namespace agent_memory
