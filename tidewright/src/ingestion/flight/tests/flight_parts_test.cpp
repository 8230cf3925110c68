// The Flight writer's pure parts: endpoint URLs, token choice, header values, status texts and the
// FlightData messages.

#include <gtest/gtest.h>

#include "platform/arrow/ipc_message.hpp"
#include "tidewright/src/ingestion/flight/flight_auth.hpp"
#include "tidewright/src/ingestion/flight/flight_endpoint.hpp"
#include "tidewright/src/ingestion/flight/flight_messages.hpp"
#include "tidewright/src/ingestion/flight/grpc_status_text.hpp"
#include "tidewright/src/tables/record_batch_dispatch.hpp"
#include "tidewright/src/tables/table_schemas.hpp"

namespace tw::flight {
namespace {

// The rewrite is a plain text replacement wherever a scheme occurs, not just at the start, as the
// last case with three schemes in one string shows. An https URL passes through unchanged.
TEST(FlightEndpoint, RewritesEverySchemeToHttps) {
  EXPECT_EQ(rewrite_flight_url("grpc://localhost:50051"), "https://localhost:50051");
  EXPECT_EQ(rewrite_flight_url("grpc+tls://db.example.com:443"), "https://db.example.com:443");
  EXPECT_EQ(rewrite_flight_url("https://h:1"), "https://h:1");
  EXPECT_EQ(rewrite_flight_url("grpc://a/grpc://b grpc+tls://c"), "https://a/https://b https://c");
}

TEST(FlightEndpoint, ParsesHostAndPortAndRefusesTheRest) {
  struct Case {
    const char* url;
    const char* target;  // nullptr: refused
    const char* host_name;
  };
  // Without a port, 443 is filled in. IPv6 brackets stay in the target but are dropped from the
  // host name, and a lone trailing slash is accepted. Refused are other or absent schemes, an
  // empty host, ports 0 and 70000 (outside 1 to 65535), trailing letters in the port, a user part,
  // a real path and an unclosed bracket.
  const Case cases[] = {
      {"https://localhost:50051", "localhost:50051", "localhost"},
      {"https://db.example.com", "db.example.com:443", "db.example.com"},
      {"https://127.0.0.1:8815/", "127.0.0.1:8815", "127.0.0.1"},
      {"https://[::1]:8815", "[::1]:8815", "::1"},
      {"http://localhost:50051", nullptr, nullptr},
      {"localhost:50051", nullptr, nullptr},
      {"https://", nullptr, nullptr},
      {"https://host:0", nullptr, nullptr},
      {"https://host:70000", nullptr, nullptr},
      {"https://host:12ab", nullptr, nullptr},
      {"https://user@host:1", nullptr, nullptr},
      {"https://host:1/path", nullptr, nullptr},
      {"https://[::1", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto endpoint = parse_flight_endpoint(c.url);
    if (c.target == nullptr) {
      ASSERT_FALSE(endpoint);
      // rfind from position 0 can match only at the start, so this checks the prefix with the URL
      // in it and leaves the wording of the reason free.
      EXPECT_EQ(endpoint.error().message().rfind(std::string("Invalid Flight URL ") + c.url + ": ", 0), 0u);
      // Refused cases have null expectations and no endpoint to read, so they must not reach the
      // checks below.
      continue;
    }
    ASSERT_TRUE(endpoint) << endpoint.error().message();
    EXPECT_EQ(endpoint->target(), c.target);
    EXPECT_EQ(endpoint->host_name(), c.host_name);
  }
}

// The lookup tries the topic with underscores, then the dotted topic, then the fallback. The
// entries for claude.tool_calls exist in both spellings to show which one wins.
TEST(FlightAuth, TokenOrderAndEmptyEntries) {
  const std::map<std::string, std::string> tokens = {
      {"claude_tool_calls", "under"}, {"claude.tool_calls", "dotted"}, {"claude.costs", "costs"},
      {"claude_tasks", ""},           {"claude.tasks", "never"},
  };
  EXPECT_EQ(choose_topic_token("claude.tool_calls", tokens, "fallback"), "under");
  EXPECT_EQ(choose_topic_token("claude.costs", tokens, "fallback"), "costs");
  EXPECT_EQ(choose_topic_token("claude.prompts", tokens, "fallback"), "fallback");
  EXPECT_EQ(choose_topic_token("claude.tasks", tokens, "fallback"), "");  // found empty: no fall-through
  // With no entry and an empty fallback the result is an empty string, not an error.
  EXPECT_EQ(choose_topic_token("claude.prompts", {}, ""), "");
}

TEST(FlightAuth, HeaderValuesArePrintableAscii) {
  EXPECT_TRUE(is_valid_header_value("Bearer abc.DEF-123_~+/="));
  // Covers line feed, carriage return, tab, DEL, a two-byte UTF-8 letter and an embedded null. The
  // explicit length 3 keeps the null and the "b" after it; without it the string would end at "a",
  // which is printable and would pass.
  for (const std::string& bad : {std::string("Bearer a\nb"), std::string("Bearer a\rb"), std::string("Bearer a\tb"),
                                 std::string("Bearer a\x7f"), std::string("Bearer \xc3\xa9"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(is_valid_header_value(bad)) << bad;
  }
}

// OK and UNAUTHENTICATED are the first and last entries of the description table, and UNAVAILABLE
// lies between them, so a dropped or shifted entry shows up here.
TEST(GrpcStatusText, DescribesCodesLikeTheStandard) {
  EXPECT_EQ(describe_status(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "bad token")),
            "bad token (The request does not have valid authentication credentials)");
  EXPECT_EQ(grpc_code_description(grpc::StatusCode::OK), "The operation completed successfully");
  EXPECT_EQ(grpc_code_description(grpc::StatusCode::UNAVAILABLE), "The service is currently unavailable");
  EXPECT_EQ(grpc_code_description(static_cast<grpc::StatusCode>(99)), "Unknown error");
}

// Takes both message kinds through encoding and back: the schema message must decode to an equal
// schema, and the batch message to an equal batch.
TEST(FlightMessages, SchemaMessageCarriesThePathAndBatchesTheirBody) {
  EXPECT_EQ(descriptor_path(std::string("c1"), "claude.tool_calls"),
            (std::vector<std::string>{"c1", "main", "claude_tool_calls"}));
  // Without a catalog the "main" level goes too, leaving the table name alone.
  EXPECT_EQ(descriptor_path(std::nullopt, "claude.tool_calls"), (std::vector<std::string>{"claude_tool_calls"}));

  const auto schema = schema_for_topic("claude.prompts");
  // Must stop the test on null, since the pointer is dereferenced on the next line.
  ASSERT_NE(schema, nullptr);
  const FlightData first = schema_flight_data(*schema, {"c1", "main", "claude_prompts"});
  EXPECT_EQ(first.flight_descriptor().type(), arrow::flight::protocol::FlightDescriptor::PATH);
  // A PATH descriptor names its target by the path list, so the command field stays empty.
  EXPECT_TRUE(first.flight_descriptor().cmd().empty());
  EXPECT_EQ(first.flight_descriptor().path_size(), 3);
  // A schema is metadata only; a body appears first with a record batch.
  EXPECT_TRUE(first.data_body().empty());
  EXPECT_TRUE(first.app_metadata().empty());
  const auto header =
      std::span(reinterpret_cast<const std::uint8_t*>(first.data_header().data()), first.data_header().size());
  auto decoded_schema = plat::arrow::decode_schema_message(header);
  ASSERT_TRUE(decoded_schema);
  EXPECT_TRUE((*decoded_schema)->equals(*schema));

  SessionRecord::Prompt prompt;
  // The dash takes three bytes in UTF-8, so text offsets counted in characters instead of bytes
  // would break the round trip.
  prompt.prompt_text = "Refactor the parser \u2014 keep the tests green";
  prompt.user_id = "u1";
  prompt.agent_source = "claude";
  // Two rows, so that the second value's offset has to be right as well.
  const std::vector<SessionRecord> records = {SessionRecord(prompt), SessionRecord(prompt)};
  auto batch = build_record_batch("claude.prompts", records);
  ASSERT_TRUE(batch);
  auto data = batch_flight_data(**batch);
  ASSERT_TRUE(data);
  // The descriptor belongs to the first message of a call; batches after it go without one.
  EXPECT_FALSE(data->has_flight_descriptor());
  // The total length is a multiple of 64 as well, so the last buffer is padded too, not just the
  // gaps between buffers.
  EXPECT_EQ(data->data_body().size() % kIpcAlignment, 0u);
  const auto batch_header =
      std::span(reinterpret_cast<const std::uint8_t*>(data->data_header().data()), data->data_header().size());
  auto body = plat::arrow::Buffer::copy_of(
      std::span(reinterpret_cast<const std::uint8_t*>(data->data_body().data()), data->data_body().size()));
  // A record batch message holds lengths and buffer positions but no column names or types, so the
  // decoder needs the schema from outside.
  auto round_trip = plat::arrow::decode_record_batch_message(batch_header, body, schema);
  ASSERT_TRUE(round_trip) << round_trip.error().message();
  EXPECT_TRUE((*round_trip)->equals(**batch));
}

}  // namespace
}  // namespace tw::flight
