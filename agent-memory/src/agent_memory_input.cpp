/*
 * Builds the two request records from either command-line arguments or JSON, and writes them back
 * out as compact JSON. On the command line, walk_args pairs options with their values and calls a
 * per-command lambda, which handles its own options first and leaves the rest to
 * apply_scope_option. On the JSON side, an enum and a field table in the same order turn a checked
 * object into indexed members, and read_scope takes the run of members both records share. Parsing
 * stops at the first fault. Ranges of values and the choice between one project and all projects
 * are not checked in these functions.
 */
#include "agent-memory/src/agent_memory_input.hpp"

#include <array>
#include <limits>
#include <string_view>

#include "platform/json/json_record.hpp"
#include "platform/json/json_writer.hpp"

namespace agent_memory {

namespace {

using plat::fail;
using plat::Result;
using plat::json::Value;

// ---- command line ----

std::string with_name(std::string_view pattern_before, std::string_view name, std::string_view pattern_after) {
  std::string out(pattern_before);
  out += name;
  out += pattern_after;
  return out;
}

// Accepts ASCII digits only, and at least one of them. On failure `out` may hold the digits read
// so far, so callers use it only after a true result.
bool parse_decimal(std::string_view digits, std::uint64_t& out) {
  if (digits.empty()) return false;
  out = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the sum below cannot wrap. With out at 1844674407370955161, a
    // next digit of 5 gives exactly the 64-bit maximum and passes, while for 6 the bound drops to
    // 1844674407370955160 and the number is refused.
    if (out > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
    out = out * 10 + d;
  }
  return true;
}

std::optional<std::uint64_t> parse_unsigned_option(std::string_view text) {
  // One leading plus is allowed, so "+5" reads as 5, while "++5" and "-5" fail at the first
  // character that is not a digit.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  std::uint64_t v;
  if (!parse_decimal(text, v)) return std::nullopt;
  return v;
}

std::optional<std::int64_t> parse_signed_option(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // The magnitude is read unsigned because the lowest signed value has a magnitude one above the
  // highest, which would not fit in a signed integer.
  std::uint64_t mag;
  if (!parse_decimal(text, mag)) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (mag > max + 1) return std::nullopt;
    // A magnitude of 9223372036854775808 has no positive signed form to negate, so it is mapped
    // straight to the minimum. Smaller ones are cast and negated: "-5" has magnitude 5 and gives
    // -5.
    return mag == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
  }
  if (mag > max) return std::nullopt;
  return static_cast<std::int64_t>(mag);
}

// Decides by shape and not by a list of known names: whatever starts with a dash takes a value,
// except the two flags. An unknown option therefore also consumes the next argument before it is
// refused, and as the last argument it is reported as lacking a value. A new flag without a value
// must be added here.
bool takes_value(const std::string& arg) {
  return !arg.empty() && arg[0] == '-' && arg != "--json" && arg != "--all-projects";
}

// The options both commands share. Returns true when `name` was one of them; `error` is set on a fault.
template <typename Input>
bool apply_scope_option(const std::string& name, const std::string* value, Input& input, bool& json,
                        std::optional<std::string>& error) {
  // Both lambdas only record the fault in `error`. walk_args sees it as soon as this call returns
  // and drops the whole parse, so a partly filled input is never handed out.
  auto repeated = [&] { error = with_name("", name, " provided more than once"); };
  auto set_signed = [&](std::optional<std::int64_t>& field) {
    // The optional itself marks whether the option was seen, so an earlier value of 0 still counts
    // as a repeat.
    if (field) return repeated();
    auto v = parse_signed_option(*value);
    if (!v) return void(error = "invalid value for " + name);
    field = v;
  };
  if (name == "--project") {
    // Dereferencing `value` in these branches relies on takes_value, which is true for every
    // option name here but the two flags. Giving both --project and --all-projects is not refused
    // at this point.
    if (input.project_key) repeated();
    else input.project_key = *value;
  } else if (name == "--all-projects") {
    if (input.all_projects) error = "invalid or repeated " + name;
    input.all_projects = true;
  } else if (name == "--json") {
    if (json) error = "invalid or repeated " + name;
    json = true;
  } else if (name == "--agent") {
    // The four list options may be repeated and keep their order: "--agent a --agent b" yields a,
    // then b.
    input.agent_sources.push_back(*value);
  } else if (name == "--user") {
    input.user_keys.push_back(*value);
  } else if (name == "--team") {
    input.team_keys.push_back(*value);
  } else if (name == "--org") {
    input.org_keys.push_back(*value);
  } else if (name == "--start-us") {
    set_signed(input.start_timestamp_us);
  } else if (name == "--end-us") {
    set_signed(input.end_timestamp_us);
  } else {
    // The caller turns this into its own "unknown option" message, which names the command.
    return false;
  }
  return true;
}

// The result repeats what `error` already tells, so callers may discard it. A refused value leaves
// the field as it was.
bool set_unsigned(const std::string& name, const std::string& value, std::optional<std::uint64_t>& field,
                  std::optional<std::string>& error) {
  if (field) {
    error = name + " provided more than once";
    return false;
  }
  auto v = parse_unsigned_option(value);
  if (!v) {
    error = "invalid value for " + name;
    return false;
  }
  field = v;
  return true;
}

// The field's own content serves as the "already given" mark, since these fields are plain strings
// and not optionals.
void set_identity(std::string& field, const std::string& value, std::optional<std::string>& error) {
  if (!field.empty()) {
    error = "value provided more than once";
    return;
  }
  field = value;
}

// Walks the arguments, splitting off option values, and hands each to `apply`.
template <typename Apply>
std::optional<std::string> walk_args(const std::vector<std::string>& args, Apply&& apply) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const std::string* value = nullptr;
    if (takes_value(arg)) {
      if (i + 1 == args.size()) return arg + " requires a value";
      const std::string& next = args[i + 1];
      // A following argument that starts with two dashes is taken as the next option, so
      // "--project --json" is a missing value. A single dash is let through, which is what allows
      // "--start-us -5".
      if (next.size() >= 2 && next.compare(0, 2, "--") == 0) return arg + " requires a value";
      // Points into `args`, so `apply` must copy the text if it keeps it.
      value = &next;
      // Skips the value, so that it is not read as an argument of its own on the next turn.
      ++i;
    }
    std::optional<std::string> error;
    apply(arg, value, error);
    if (error) return error;
  }
  return std::nullopt;
}

// ---- JSON ----

enum SearchField : std::size_t {
  // Each enumerator is an index into kSearchFields and into the record read with it, so the two
  // must keep the same order. The eight from kProjectKey to kEnd must also stay together, because
  // read_scope counts through them.
  kQuery, kProjectKey, kAllProjects, kAgentSources, kUserKeys, kTeamKeys, kOrgKeys, kStart, kEnd, kLimit, kCursor
};
constexpr std::array<plat::json::FieldSpec, 11> kSearchFields{{
    {"query", true}, {"project_key"}, {"all_projects"}, {"agent_sources"}, {"user_keys"}, {"team_keys"},
    {"org_keys"}, {"start_timestamp_us"}, {"end_timestamp_us"}, {"limit"}, {"cursor"}}};

enum ContextField : std::size_t {
  // The same pairing with kContextFields. The shared members start at index 3 here, against 1 in
  // the search record, but follow in the same order.
  cGeneration, cDocumentId, cContentHash, cProjectKey, cAllProjects, cAgentSources, cUserKeys, cTeamKeys,
  cOrgKeys, cStart, cEnd, cBefore, cAfter
};
constexpr std::array<plat::json::FieldSpec, 13> kContextFields{{
    {"generation", true}, {"document_id", true}, {"content_hash", true}, {"project_key"}, {"all_projects"},
    {"agent_sources"}, {"user_keys"}, {"team_keys"}, {"org_keys"}, {"start_timestamp_us"}, {"end_timestamp_us"},
    {"before"}, {"after"}}};

// Dereferences without a null check, so it may be used only for members marked required in the
// field tables.
Result<std::string> read_text(const Value* v) { return plat::json::as_string(*v); }

Result<bool> read_flag(const Value* v) {
  // Only an absent member counts as false. An explicit JSON null is passed on to as_bool as a
  // value.
  if (v == nullptr) return false;
  return plat::json::as_bool(*v);
}

Result<std::vector<std::string>> read_list(const Value* v) {
  std::vector<std::string> out;
  if (v == nullptr) return out;
  // An absent list is empty, but a member that is present must be an array, so null is refused
  // here.
  if (!v->is_array()) return fail(plat::json::invalid_type(*v, "a sequence"));
  for (const Value& item : v->items) {
    auto s = plat::json::as_string(item);
    if (!s) return fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

template <typename T, typename Conv>
Result<std::optional<T>> read_optional(const Value* v, Conv conv) {
  // Absent and null mean the same for these members, and the writers below emit null for an empty
  // optional.
  if (v == nullptr || v->is_null()) return std::optional<T>();
  auto r = conv(*v);
  if (!r) return fail(r.error());
  return std::optional<T>(*r);
}

// Reads the members shared by both records, starting at `project_index` in field order.
template <typename Input>
plat::Status read_scope(const plat::json::Record& rec, std::size_t project_index, Input& input) {
  // Steps through eight neighbouring members in the order of the field tables: for a search record
  // from index 1 to 8, which leaves limit at 9. Each read advances the index once, so reordering
  // these steps would read the wrong member.
  std::size_t i = project_index;
  auto project = plat::json::as_opt_string(rec[i++]);
  if (!project) return fail(project.error());
  input.project_key = std::move(*project);
  auto all = read_flag(rec[i++]);
  if (!all) return fail(all.error());
  input.all_projects = *all;
  // The order of this list is the order of the members in the field tables. The loop has no names
  // to catch a swap.
  for (auto* list : {&input.agent_sources, &input.user_keys, &input.team_keys, &input.org_keys}) {
    auto l = read_list(rec[i++]);
    if (!l) return fail(l.error());
    *list = std::move(*l);
  }
  for (auto* ts : {&input.start_timestamp_us, &input.end_timestamp_us}) {
    auto t = read_optional<std::int64_t>(rec[i++], plat::json::as_i64);
    if (!t) return fail(t.error());
    *ts = *t;
  }
  return {};
}

template <typename Input>
void write_scope(plat::json::OrderedJson& out, const Input& input) {
  // OrderedJson writes members in the order they are first assigned, so the order of these
  // statements is the order in the output.
  out["project_key"] = input.project_key ? plat::json::OrderedJson(*input.project_key) : nullptr;
  out["all_projects"] = input.all_projects;
  out["agent_sources"] = input.agent_sources;
  out["user_keys"] = input.user_keys;
  out["team_keys"] = input.team_keys;
  out["org_keys"] = input.org_keys;
  out["start_timestamp_us"] =
      input.start_timestamp_us ? plat::json::OrderedJson(*input.start_timestamp_us) : nullptr;
  out["end_timestamp_us"] = input.end_timestamp_us ? plat::json::OrderedJson(*input.end_timestamp_us) : nullptr;
}

template <typename T>
plat::json::OrderedJson optional_json(const std::optional<T>& v) {
  return v ? plat::json::OrderedJson(*v) : plat::json::OrderedJson(nullptr);
}

std::string compact(const plat::json::OrderedJson& j) {
  // An indent of -1 gives a single line, and the false keeps non-ASCII characters unescaped. With
  // the replace handler, ill-formed UTF-8 comes out as U+FFFD, where the default handler would
  // throw.
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace

Result<ParsedArgs<AgentMemorySearchInput>> parse_search_args(std::vector<std::string> args) {
  ParsedArgs<AgentMemorySearchInput> out;
  auto& in = out.input;
  auto error = walk_args(args, [&](const std::string& name, const std::string* value,
                                   std::optional<std::string>& err) {
    // Must come first: a word without a dash arrives with a null `value`, and the word itself is
    // the query. The emptiness test protects name[0].
    if (name.empty() || name[0] != '-') return set_identity(in.query, name, err);
    // Shares its field with the bare word, so "search foo --query bar" is refused as given twice,
    // and so is an unquoted query of two words. A query that starts with one dash can be given
    // only in this form.
    if (name == "--query") return set_identity(in.query, *value, err);
    if (name == "--limit") return void(set_unsigned(name, *value, in.limit, err));
    if (name == "--cursor") {
      if (in.cursor) err = name + " provided more than once";
      else in.cursor = *value;
      return;
    }
    if (!apply_scope_option(name, value, in, out.json, err)) err = "unknown search option: " + name;
  });
  if (error) return fail(std::move(*error), plat::ErrorKind::InvalidInput);
  return out;
}

Result<ParsedArgs<AgentMemoryContextInput>> parse_context_args(std::vector<std::string> args) {
  ParsedArgs<AgentMemoryContextInput> out;
  auto& in = out.input;
  auto error = walk_args(args, [&](const std::string& name, const std::string* value,
                                   std::optional<std::string>& err) {
    if (name == "--generation") return set_identity(in.generation, *value, err);
    if (name == "--document-id") return set_identity(in.document_id, *value, err);
    if (name == "--content-hash") return set_identity(in.content_hash, *value, err);
    if (name == "--before") return void(set_unsigned(name, *value, in.before, err));
    if (name == "--after") return void(set_unsigned(name, *value, in.after, err));
    // A bare word also ends up here, as context takes no positional argument: "context foo" gives
    // "unknown context option: foo".
    if (!apply_scope_option(name, value, in, out.json, err)) err = "unknown context option: " + name;
  });
  if (error) return fail(std::move(*error), plat::ErrorKind::InvalidInput);
  return out;
}

Result<AgentMemorySearchInput> read_search_input(const Value& value) {
  if (!value.is_object()) return fail(plat::json::invalid_type(value, "struct AgentMemorySearchInput"));
  // Once this succeeds, the record is read by index through SearchField, and the required query
  // can be dereferenced.
  auto rec = plat::json::Record::read(value, "struct AgentMemorySearchInput", kSearchFields,
                                      plat::json::UnknownFields::Refuse);
  if (!rec) return fail(rec.error());
  AgentMemorySearchInput in;
  auto query = read_text((*rec)[kQuery]);
  if (!query) return fail(query.error());
  in.query = std::move(*query);
  if (auto st = read_scope(*rec, kProjectKey, in); !st) return fail(st.error());
  auto limit = read_optional<std::uint64_t>((*rec)[kLimit], plat::json::as_u64);
  if (!limit) return fail(limit.error());
  in.limit = *limit;
  auto cursor = plat::json::as_opt_string((*rec)[kCursor]);
  if (!cursor) return fail(cursor.error());
  in.cursor = std::move(*cursor);
  return in;
}

Result<AgentMemoryContextInput> read_context_input(const Value& value) {
  if (!value.is_object()) return fail(plat::json::invalid_type(value, "struct AgentMemoryContextInput"));
  auto rec = plat::json::Record::read(value, "struct AgentMemoryContextInput", kContextFields,
                                      plat::json::UnknownFields::Refuse);
  if (!rec) return fail(rec.error());
  AgentMemoryContextInput in;
  // Pairs each index with its destination, so the three required texts share one read and one
  // error path.
  for (auto [index, field] : {std::pair{cGeneration, &in.generation}, std::pair{cDocumentId, &in.document_id},
                              std::pair{cContentHash, &in.content_hash}}) {
    auto text = read_text((*rec)[index]);
    if (!text) return fail(text.error());
    *field = std::move(*text);
  }
  if (auto st = read_scope(*rec, cProjectKey, in); !st) return fail(st.error());
  for (auto [index, field] : {std::pair{cBefore, &in.before}, std::pair{cAfter, &in.after}}) {
    auto n = read_optional<std::uint64_t>((*rec)[index], plat::json::as_u64);
    if (!n) return fail(n.error());
    *field = *n;
  }
  return in;
}

// Writes limit and cursor after the shared members, as in kSearchFields. read_search_input itself
// does not depend on the order of members.
std::string write_search_input(const AgentMemorySearchInput& input) {
  plat::json::OrderedJson out = plat::json::OrderedJson::object();
  out["query"] = input.query;
  write_scope(out, input);
  out["limit"] = optional_json(input.limit);
  out["cursor"] = optional_json(input.cursor);
  return compact(out);
}

std::string write_context_input(const AgentMemoryContextInput& input) {
  plat::json::OrderedJson out = plat::json::OrderedJson::object();
  out["generation"] = input.generation;
  out["document_id"] = input.document_id;
  out["content_hash"] = input.content_hash;
  write_scope(out, input);
  out["before"] = optional_json(input.before);
  out["after"] = optional_json(input.after);
  return compact(out);
}

}  // namespace agent_memory
