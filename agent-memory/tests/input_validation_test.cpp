/*
 * Checks the limits that a filled search or context input must keep, and which fault is reported
 * when several apply. The helpers build inputs that pass, and a small change is then made to one,
 * so the expected message can be put down to that change. Messages are compared in full, with "ok"
 * standing for success.
 */
#include <gtest/gtest.h>

#include "agent-memory/src/input_validation.hpp"

namespace agent_memory {
namespace {

std::string verdict(const plat::Status& st) { return st ? "ok" : st.error().message(); }

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// all_projects supplies the scope that validation demands, so a row about the query is not refused
// for lack of one.
AgentMemorySearchInput search(std::string query) {
  AgentMemorySearchInput in;
  in.query = std::move(query);
  in.all_projects = true;
  return in;
}

AgentMemoryContextInput context() {
  AgentMemoryContextInput in;
  in.generation = "g";
  in.document_id = "d";
  in.content_hash = "h";
  in.project_key = "/p";
  return in;
}

TEST(Validation, SearchFields) {
  struct Case {
    const char* name;
    AgentMemorySearchInput input;
    const char* expected;
  };
  auto with = [](auto change) {
    AgentMemorySearchInput in = search("q");
    change(in);
    return in;
  };
  // An agent's length includes its surrounding spaces: 1 + 126 + 1 is 128 and passes, 1 + 127 + 1
  // is 129 and fails. A query may end in a line feed, yet an agent ending in one is refused. An
  // empty project_key still counts as given, so beside all_projects it is a clash of scopes, not
  // an invalid project. The literal "a\x7f" "b" is split because the hex escape would otherwise
  // take in the b.
  const std::vector<Case> cases = {
      {"512 chars", search(repeat("a", 512)), "ok"},
      {"513 chars", search(repeat("a", 513)), "invalid query"},
      {"512 two-byte chars", search(repeat("\u00e9", 512)), "ok"},
      {"spaces only", search("   "), "invalid query"},
      {"unicode spaces only", search("\u3000\u00a0\u2028"), "invalid query"},
      {"surrounding white space", search("  q \n"), "ok"},
      {"inner tab", search("a\tb"), "invalid query"},
      {"inner DEL", search("a\x7f" "b"), "invalid query"},
      {"no scope", with([](auto& in) { in.all_projects = false; }),
       "provide project_key or explicitly set all_projects=true"},
      {"both scopes", with([](auto& in) { in.project_key = ""; }), "choose project_key or all_projects, not both"},
      {"blank project", with([](auto& in) { in.all_projects = false; in.project_key = "  "; }),
       "invalid project_key"},
      {"ten users", with([](auto& in) { in.user_keys.assign(10, "u"); }), "ok"},
      {"eleven users", with([](auto& in) { in.user_keys.assign(11, "u"); }), "invalid user_keys"},
      {"agent 128 with spaces", with([](auto& in) { in.agent_sources = {" " + repeat("a", 126) + " "}; }), "ok"},
      {"agent 129 with spaces", with([](auto& in) { in.agent_sources = {" " + repeat("a", 127) + " "}; }),
       "invalid agent_sources"},
      {"agent trailing line feed", with([](auto& in) { in.agent_sources = {"a\n"}; }), "invalid agent_sources"},
      {"blank team", with([](auto& in) { in.team_keys = {" "}; }), "invalid team_keys"},
      {"org too long", with([](auto& in) { in.org_keys = {repeat("o", 1025)}; }), "invalid org_keys"},
      {"equal times", with([](auto& in) { in.start_timestamp_us = in.end_timestamp_us = -4; }), "ok"},
      {"start after end", with([](auto& in) { in.start_timestamp_us = 2; in.end_timestamp_us = 1; }),
       "start_timestamp_us must not be after end_timestamp_us"},
      {"only start", with([](auto& in) { in.start_timestamp_us = 2; }), "ok"},
      {"limit 1", with([](auto& in) { in.limit = 1; }), "ok"},
      {"limit 20", with([](auto& in) { in.limit = 20; }), "ok"},
      {"limit 0", with([](auto& in) { in.limit = 0; }), "limit must be between 1 and 20"},
      {"limit 21", with([](auto& in) { in.limit = 21; }), "limit must be between 1 and 20"},
      {"empty cursor", with([](auto& in) { in.cursor = ""; }), "invalid cursor"},
      {"cursor 257", with([](auto& in) { in.cursor = repeat("c", 257); }), "invalid cursor"},
      {"empty query and no scope reports query", [] { AgentMemorySearchInput in; return in; }(), "invalid query"},
  };
  // The last row breaks two rules, empty query and no scope, and shows that the query is checked
  // first.
  for (const auto& c : cases) EXPECT_EQ(verdict(validate_search_input(c.input)), c.expected) << c.name;
}

TEST(Validation, ContextFieldsAndOrder) {
  auto with = [](auto change) {
    AgentMemoryContextInput in = context();
    change(in);
    return in;
  };
  EXPECT_EQ(verdict(validate_context_input(context())), "ok");
  EXPECT_EQ(verdict(validate_context_input(with([](auto& in) { in.before = 0; in.after = 5; }))), "ok");
  EXPECT_EQ(verdict(validate_context_input(with([](auto& in) { in.after = 6; }))),
            "before and after must be between 0 and 5");
  // With the three identifiers empty as well, the range message still wins, so before and after
  // are checked ahead of them.
  EXPECT_EQ(verdict(validate_context_input(with([](auto& in) {
              in.before = 9;
              in.generation = in.document_id = in.content_hash = "";
            }))),
            "before and after must be between 0 and 5");
  EXPECT_EQ(verdict(validate_context_input(with([](auto& in) { in.generation = ""; }))), "invalid generation");
  EXPECT_EQ(verdict(validate_context_input(with([](auto& in) { in.generation = repeat("g", 129); }))),
            "invalid generation");
  EXPECT_EQ(verdict(validate_context_input(with([](auto& in) { in.document_id = " "; }))), "invalid document_id");
  EXPECT_EQ(verdict(validate_context_input(with([](auto& in) { in.content_hash = "a\x1b"; }))),
            "invalid content_hash");
  // A default input lacks both scope and identifiers; the scope is what gets reported, so it too
  // is checked before generation.
  EXPECT_EQ(verdict(validate_context_input(AgentMemoryContextInput{})),
            "provide project_key or explicitly set all_projects=true");
}

}  // namespace
}  // namespace agent_memory
