/*
 * Pins down how command-line words and JSON objects become the search and context inputs, and how
 * those inputs are written back as JSON. Failures of argument parsing are compared by exact
 * message, so rewording one breaks a test. Reading checks form, not range: a limit of 50 or a
 * before of 9 comes through here and is refused by the separate validation step. An optional
 * member given as zero stays distinct from one left out.
 */
#include <gtest/gtest.h>

#include "agent-memory/src/agent_memory_input.hpp"

namespace agent_memory {
namespace {

using Args = std::vector<std::string>;

// Reduces a result to one string, so that a table row can hold the expected message. A row that
// parses after all yields "ok" and shows up as a mismatch.
std::string search_fault(Args args) {
  auto r = parse_search_args(std::move(args));
  return r ? std::string("ok") : r.error().message();
}

std::string context_fault(Args args) {
  auto r = parse_context_args(std::move(args));
  return r ? std::string("ok") : r.error().message();
}

TEST(SearchArgs, CollectsEveryOption) {
  // Numbers may carry a plus or a minus, and -5 is taken as the value of --start-us although it
  // starts with a dash. Repeating --agent appends in the order given, where a repeated --cursor is
  // refused.
  auto r = parse_search_args({"fix the build", "--all-projects", "--agent", "a", "--agent", "b", "--user", "u",
                              "--team", "t", "--org", "o", "--start-us", "-5", "--end-us", "+9", "--limit", "+7",
                              "--cursor", "c", "--json"});
  ASSERT_TRUE(r) << r.error().message();
  AgentMemorySearchInput want;
  want.query = "fix the build";
  want.all_projects = true;
  want.agent_sources = {"a", "b"};
  want.user_keys = {"u"};
  want.team_keys = {"t"};
  want.org_keys = {"o"};
  want.start_timestamp_us = -5;
  want.end_timestamp_us = 9;
  want.limit = 7;
  want.cursor = "c";
  EXPECT_EQ(r->input, want);
  EXPECT_TRUE(r->json);
}

TEST(SearchArgs, QueryRulesAndDefaults) {
  auto only = parse_search_args({"q", "--all-projects"});
  ASSERT_TRUE(only);
  EXPECT_FALSE(only->json);
  EXPECT_FALSE(only->input.limit);
  EXPECT_FALSE(only->input.project_key);

  // An empty query counts as not yet given, so "later" can still fill it. What matters is the
  // value already held, not the new one: in the fault table, "a" followed by "" is refused.
  auto second_wins = parse_search_args({"", "later"});
  ASSERT_TRUE(second_wins);
  EXPECT_EQ(second_wins->input.query, "later");
  auto via_option = parse_search_args({"--query", "", "--query", "x"});
  ASSERT_TRUE(via_option);
  EXPECT_EQ(via_option->input.query, "x");
  // A single dash does not disqualify a value, whereas --query followed by --json is refused in
  // the fault table for want of one.
  auto project = parse_search_args({"--project", "-p"});
  ASSERT_TRUE(project);
  EXPECT_EQ(project->input.project_key, "-p");
  auto eleven = parse_search_args(Args{"--user", "1", "--user", "2", "--user", "3", "--user", "4", "--user", "5",
                                       "--user", "6", "--user", "7", "--user", "8", "--user", "9", "--user", "10",
                                       "--user", "11"});
  ASSERT_TRUE(eleven);
  EXPECT_EQ(eleven->input.user_keys.size(), 11u);
  auto big = parse_search_args({"--limit", "50", "--start-us", "-9223372036854775808"});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->input.limit, 50u);
  EXPECT_EQ(big->input.start_timestamp_us, INT64_MIN);
}

TEST(SearchArgs, Faults) {
  // The rows fix the order of checks. A repeat is noticed before the value is read, so a second
  // --limit with zz reports the repeat, not the number. A value is demanded before the name is
  // looked up, so --help alone lacks a value and --help x is unknown. 18446744073709551616 is
  // 2^64, one more than 64 unsigned bits can hold.
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"a", "b"}, "value provided more than once"},
      {{"a", ""}, "value provided more than once"},
      {{"--project", "", "--project", "x"}, "--project provided more than once"},
      {{"--limit", "1", "--limit", "zz"}, "--limit provided more than once"},
      {{"--limit", "abc"}, "invalid value for --limit"},
      {{"--limit", "-1"}, "invalid value for --limit"},
      {{"--limit", "1.5"}, "invalid value for --limit"},
      {{"--limit", "18446744073709551616"}, "invalid value for --limit"},
      {{"--limit", "+"}, "invalid value for --limit"},
      {{"--limit", " 1"}, "invalid value for --limit"},
      {{"--start-us", "9223372036854775808"}, "invalid value for --start-us"},
      {{"--json", "--json"}, "invalid or repeated --json"},
      {{"--all-projects", "--all-projects"}, "invalid or repeated --all-projects"},
      {{"--limit"}, "--limit requires a value"},
      {{"--query", "--json"}, "--query requires a value"},
      {{"--help"}, "--help requires a value"},
      {{"--help", "x"}, "unknown search option: --help"},
      {{"-x", "1"}, "unknown search option: -x"},
      {{"--cursor", "a", "--cursor", "b"}, "--cursor provided more than once"},
      // The first fault ends parsing.
      {{"--bogus", "1", "--limit"}, "unknown search option: --bogus"},
  };
  for (const auto& [args, message] : cases) EXPECT_EQ(search_fault(args), message) << args[0];
}

TEST(ContextArgs, CollectsAndRefuses) {
  auto r = parse_context_args({"--generation", "g", "--document-id", "d", "--content-hash", "h", "--project", "/p",
                               "--before", "9", "--after", "0"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->input.generation, "g");
  EXPECT_EQ(r->input.document_id, "d");
  EXPECT_EQ(r->input.content_hash, "h");
  EXPECT_EQ(r->input.before, 9u);
  EXPECT_EQ(r->input.after, 0u);

  // A bare word is refused as an unknown option without first asking for a value. Names that
  // search accepts, such as --limit, are unknown here. Repeating --before with the same value is
  // still a repeat.
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"word"}, "unknown context option: word"},
      {{"--all-projects", "word"}, "unknown context option: word"},
      {{"--limit", "1"}, "unknown context option: --limit"},
      {{"--query", "q"}, "unknown context option: --query"},
      {{"--cursor", "c"}, "unknown context option: --cursor"},
      {{"--generation", "a", "--generation", "b"}, "value provided more than once"},
      {{"--before", "1", "--before", "1"}, "--before provided more than once"},
      {{"--after", "x"}, "invalid value for --after"},
      {{"--after"}, "--after requires a value"},
  };
  for (const auto& [args, message] : cases) EXPECT_EQ(context_fault(args), message) << args[0];
}

// The text must be well-formed JSON, because a failed EXPECT_TRUE does not stop the function and
// *v is read next. Refusals therefore come from read_search_input, including the one for a
// repeated query key.
plat::Result<AgentMemorySearchInput> search_json(std::string_view text) {
  auto v = plat::json::parse(text);
  EXPECT_TRUE(v) << text;
  return read_search_input(*v);
}

TEST(InputJson, ReadsObjectsStrictly) {
  auto only_query = search_json(R"({"query":"q"})");
  ASSERT_TRUE(only_query);
  EXPECT_EQ(only_query->query, "q");
  EXPECT_FALSE(only_query->all_projects);
  // In an optional member null means absent; for a list or a flag it is refused, as the rows below
  // show.
  auto nulls = search_json(R"({"limit":null,"project_key":null,"cursor":null,"query":"q","start_timestamp_us":-1})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->limit);
  EXPECT_EQ(nulls->start_timestamp_us, -1);

  // Numbers are judged by how they are written: 5.0 and 1e1 are whole in value but refused for
  // limit.
  for (const char* bad : {R"({})", R"({"query":"q","project":"x"})", R"({"query":"q","user_keys":null})",
                          R"({"query":"q","all_projects":null})", R"({"query":"q","limit":5.0})",
                          R"({"query":"q","limit":-1})", R"({"query":"q","limit":1e1})", R"({"query":null})",
                          R"({"query":"q","query":"q"})", R"({"query":"q","agent_sources":[1]})", R"(["q"])",
                          R"("q")", R"(null)", R"({"query":"q","start_timestamp_us":9223372036854775808})"}) {
    EXPECT_FALSE(search_json(bad)) << bad;
  }

  auto ctx = plat::json::parse(R"({"generation":"g","document_id":"d"})");
  EXPECT_FALSE(read_context_input(*ctx));
  ctx = plat::json::parse(R"({"generation":"g","document_id":"d","content_hash":"h","before":0,"after":null})");
  auto in = read_context_input(*ctx);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->before, 0u);
  EXPECT_FALSE(in->after);
}

TEST(InputJson, WritesEveryMemberInFieldOrder) {
  AgentMemorySearchInput s;
  s.query = " a\"\\/\x01\t\u00e9 ";
  s.user_keys = {"u"};
  s.start_timestamp_us = -3;
  EXPECT_EQ(write_search_input(s),
            "{\"query\":\" a\\\"\\\\/\\u0001\\t\u00e9 \",\"project_key\":null,\"all_projects\":false,"
            "\"agent_sources\":[],\"user_keys\":[\"u\"],\"team_keys\":[],\"org_keys\":[],"
            "\"start_timestamp_us\":-3,\"end_timestamp_us\":null,\"limit\":null,\"cursor\":null}");
  AgentMemoryContextInput c;
  c.generation = "g";
  c.document_id = "d";
  c.content_hash = "h";
  c.all_projects = true;
  c.after = 5;
  EXPECT_EQ(write_context_input(c),
            "{\"generation\":\"g\",\"document_id\":\"d\",\"content_hash\":\"h\",\"project_key\":null,"
            "\"all_projects\":true,\"agent_sources\":[],\"user_keys\":[],\"team_keys\":[],\"org_keys\":[],"
            "\"start_timestamp_us\":null,\"end_timestamp_us\":null,\"before\":null,\"after\":5}");
}

}  // namespace
}  // namespace agent_memory
