#include "tidewright/src/app/cli.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "platform/text/utf8.hpp"

namespace tw {

namespace {

// One option of the grammar. An empty `value_name` makes it a flag.
struct OptionSpec {
  std::string_view name;
  std::string_view value_name;
  std::string_view help;
  std::string_view default_value;
};

struct PositionalSpec {
  std::string_view value_name;
  std::string_view help;
};

struct SubcommandSpec {
  std::string_view name;
  std::string_view about;
  std::string_view long_about;  // empty: the about text serves for both helps
  std::vector<OptionSpec> options;
  std::optional<PositionalSpec> positional;
};

constexpr std::string_view kAbout = "Claude Code data collector for Vesperline";

const std::vector<OptionSpec>& global_options() {
  static const std::vector<OptionSpec> opts = {
      {"config", "CONFIG", "Config file path (default: ~/.tidewright/config.toml)", ""},
      {"dry-run", "", "Dry run \u2014 parse and validate but don't send to Vesperline", ""},
  };
  return opts;
}

const std::vector<SubcommandSpec>& subcommands() {
  static const std::vector<SubcommandSpec> subs = {
      {"start", "Provision topics + backfill history + install hooks + start watching (all-in-one)", "", {}, {}},
      {"backfill",
       "Backfill historical data from ~/.claude/",
       "",
       {{"topic", "TOPIC", "Only backfill a specific topic", ""},
        {"force", "", "Force re-backfill even if already complete", ""}},
       {}},
      {"watch", "Watch ~/.claude/ for new data and stream in real-time", "", {}, {}},
      {"provision",
       "Create polytarn + topics in Vesperline [admin operation]",
       "Create polytarn + topics in Vesperline [admin operation]\n\n"
       "Requires PGWire credentials from the Web Auth GUI (Settings \u2192 Database Credentials).\n\n"
       "Examples: tidewright provision \"postgresql://USER:PASSWORD@localhost:5432/vesper__line\" "
       "tidewright provision \"host=localhost port=5432 user=USER password=PASSWORD dbname=vesper__line\"",
       {{"polytarn", "POLYTARN", "Polytarn name to create", "claude_lumen"},
        {"skip-polytarn", "", "Skip polytarn creation (if it already exists)", ""}},
       PositionalSpec{"CONNECTION_STRING",
                      "Postgres connection string (from Web Auth GUI \u2192 Database Credentials)"}},
      {"install", "Install HTTP hooks in ~/.claude/settings.json", "", {}, {}},
      {"uninstall", "Uninstall hooks from ~/.claude/settings.json", "", {}, {}},
      {"status", "Show backfill status and topic health", "", {}, {}},
      {"setup",
       "Interactive setup: login, create catalog, provision, write config",
       "",
       {{"insecure", "", "Allow self-signed TLS certificates", ""}},
       {}},
      {"cleanup",
       "Clean up local state (credentials, backfill offsets, user state)",
       "Clean up local state (credentials, backfill offsets, user state)\n\n"
       "Use this when the Vesperline server has been reset or to start fresh.",
       {{"all", "", "Remove everything without prompting", ""}},
       {}},
      {"export",
       "Export ~/.claude/ data as Parquet files for standalone SPA use",
       "Export ~/.claude/ data as Parquet files for standalone SPA use\n\n"
       "Reads all data from ~/.claude/ using the same parsers as backfill, writes per-table Parquet files + "
       "manifest.json. Optionally materializes analytical tables (v_session_gaps, v_session_tool_phases, "
       "v_session_quality) using DuckDB CLI if available.\n\n"
       "Output can be served directly by the SPA dev server (public/mock-seed/).",
       {{"output", "OUTPUT", "Output directory for Parquet files", "export"},
        {"skip-analytics", "", "Skip analytical table materialization (requires duckdb CLI)", ""}},
       {}},
  };
  return subs;
}

const SubcommandSpec* find_subcommand(std::string_view name) {
  for (const auto& s : subcommands()) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

std::string option_label(const OptionSpec& o) {
  std::string label = "--" + std::string(o.name);
  if (!o.value_name.empty()) label += " <" + std::string(o.value_name) + ">";
  return label;
}

std::string usage_line(std::string_view program, const SubcommandSpec* sub) {
  std::string u = "Usage: " + std::string(program);
  if (sub == nullptr) return u + " [OPTIONS] <COMMAND>";
  u += " " + std::string(sub->name) + " [OPTIONS]";
  if (sub->positional) u += " <" + std::string(sub->positional->value_name) + ">";
  return u;
}

// Rows of "label  help" aligned on one column.
std::string table(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  std::string out;
  for (const auto& r : rows) {
    out += "  " + r.first + std::string(width - r.first.size() + 2, ' ') + r.second + "\n";
  }
  return out;
}

std::string help_text(std::string_view program, const SubcommandSpec* sub, bool long_help) {
  std::string out;
  if (sub == nullptr) {
    out += std::string(kAbout) + "\n\n" + usage_line(program, nullptr) + "\n\nCommands:\n";
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& s : subcommands()) rows.emplace_back(std::string(s.name), std::string(s.about));
    rows.emplace_back("help", "Print this message or the help of the given subcommand(s)");
    out += table(rows);
  } else {
    const bool has_long = !sub->long_about.empty();
    out += std::string(long_help && has_long ? sub->long_about : sub->about) + "\n\n" + usage_line(program, sub) + "\n";
    if (sub->positional) {
      out += "\nArguments:\n" +
             table({{"<" + std::string(sub->positional->value_name) + ">", std::string(sub->positional->help)}});
    }
  }
  out += "\nOptions:\n";
  std::vector<std::pair<std::string, std::string>> rows;
  auto add = [&](const OptionSpec& o) {
    std::string help(o.help);
    if (!o.default_value.empty()) help += " [default: " + std::string(o.default_value) + "]";
    rows.emplace_back("    " + option_label(o), help);
  };
  if (sub != nullptr) {
    for (const auto& o : sub->options) add(o);
  }
  for (const auto& o : global_options()) add(o);
  std::string help_help = "Print help";
  if (sub != nullptr && !sub->long_about.empty()) {
    help_help += long_help ? " (see a summary with '-h')" : " (see more with '--help')";
  }
  rows.emplace_back("-h, --help", help_help);
  out += table(rows);
  return out;
}

CliParseOutcome error_outcome(std::string_view program, const SubcommandSpec* sub, const std::string& message) {
  CliParseOutcome o;
  o.text = "error: " + message + "\n\n" + usage_line(program, sub) + "\n\nFor more information, try '--help'.\n";
  o.to_stderr = true;
  o.exit_status = 2;
  return o;
}

CliParseOutcome help_outcome(std::string text) {
  CliParseOutcome o;
  o.text = std::move(text);
  o.exit_status = 0;
  return o;
}

// Values gathered on one side of the subcommand name.
struct Side {
  std::set<std::string> seen;
  std::vector<std::pair<std::string, std::string>> values;  // option name → value ("" for flags)
  std::optional<std::string> positional;

  const std::string* value(std::string_view name) const {
    for (const auto& [n, v] : values) {
      if (n == name) return &v;
    }
    return nullptr;
  }
  bool flag(std::string_view name) const { return value(name) != nullptr; }
};

const OptionSpec* find_option(const SubcommandSpec* sub, std::string_view name) {
  if (sub != nullptr) {
    for (const auto& o : sub->options) {
      if (o.name == name) return &o;
    }
  }
  for (const auto& o : global_options()) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// Reads one "--name[=value]" argument at args[i] into `side`. Returns an error outcome or nothing.
std::optional<CliParseOutcome> read_option(const std::vector<std::string>& args, std::size_t& i, Side& side,
                                           const SubcommandSpec* sub, std::string_view program) {
  const std::string& arg = args[i];
  const std::size_t eq = arg.find('=');
  const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
  const OptionSpec* spec = find_option(sub, name);
  if (spec == nullptr) return error_outcome(program, sub, "unexpected argument '" + arg + "' found");
  if (side.seen.count(name) != 0) {
    return error_outcome(program, sub, "the argument '" + option_label(*spec) + "' cannot be used multiple times");
  }
  side.seen.insert(name);
  if (spec->value_name.empty()) {
    if (eq != std::string::npos) {
      return error_outcome(program, sub,
                           "unexpected value '" + arg.substr(eq + 1) + "' for '--" + name +
                               "' found; no more were expected");
    }
    side.values.emplace_back(name, "");
    return std::nullopt;
  }
  if (eq != std::string::npos) {
    side.values.emplace_back(name, arg.substr(eq + 1));
    return std::nullopt;
  }
  if (i + 1 >= args.size() || (args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
    return error_outcome(program, sub,
                         "a value is required for '" + option_label(*spec) + "' but none was supplied");
  }
  side.values.emplace_back(name, args[++i]);
  return std::nullopt;
}

Commands build_command(const SubcommandSpec& sub, const Side& side) {
  const std::string_view n = sub.name;
  if (n == "start") return StartCommand{};
  if (n == "backfill") {
    BackfillCommand c;
    if (const auto* v = side.value("topic")) c.topic = *v;
    c.force = side.flag("force");
    return c;
  }
  if (n == "watch") return WatchCommand{};
  if (n == "provision") {
    ProvisionCommand c;
    c.connection_string = side.positional.value_or("");
    if (const auto* v = side.value("polytarn")) c.polytarn = *v;
    c.skip_polytarn = side.flag("skip-polytarn");
    return c;
  }
  if (n == "install") return InstallCommand{};
  if (n == "uninstall") return UninstallCommand{};
  if (n == "status") return StatusCommand{};
  if (n == "setup") return SetupCommand{side.flag("insecure")};
  if (n == "cleanup") return CleanupCommand{side.flag("all")};
  ExportCommand c;
  if (const auto* v = side.value("output")) c.output = *v;
  c.skip_analytics = side.flag("skip-analytics");
  return c;
}

std::string subcommand_list() {
  std::string list;
  for (const auto& s : subcommands()) list += std::string(s.name) + ", ";
  return list + "help";
}

}  // namespace

CliParseOutcome parse_command_line(const std::vector<std::string>& args, std::string_view program) {
  for (const auto& a : args) {
    if (!plat::is_valid_utf8(a)) {
      return error_outcome(program, nullptr, "invalid UTF-8 was detected in one or more arguments");
    }
  }
  if (args.empty()) {
    CliParseOutcome o = help_outcome(help_text(program, nullptr, false));
    o.to_stderr = true;
    o.exit_status = 2;
    return o;
  }

  Side before;
  std::size_t i = 0;
  const SubcommandSpec* sub = nullptr;
  bool help_command = false;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") return help_outcome(help_text(program, nullptr, a == "--help"));
    if (a.rfind("--", 0) == 0 && a.size() > 2) {
      if (auto err = read_option(args, i, before, nullptr, program)) return *err;
      continue;
    }
    if (a.size() > 1 && a[0] == '-') return error_outcome(program, nullptr, "unexpected argument '" + a + "' found");
    if (a == "help") {
      help_command = true;
    } else {
      sub = find_subcommand(a);
      if (sub == nullptr) return error_outcome(program, nullptr, "unrecognized subcommand '" + a + "'");
    }
    ++i;
    break;
  }

  if (help_command) {
    if (i >= args.size()) return help_outcome(help_text(program, nullptr, true));
    const SubcommandSpec* target = find_subcommand(args[i]);
    if (target == nullptr) return error_outcome(program, nullptr, "unrecognized subcommand '" + args[i] + "'");
    return help_outcome(help_text(program, target, true));
  }
  if (sub == nullptr) {
    return error_outcome(program, nullptr,
                         "'" + std::string(program) + "' requires a subcommand but one was not provided\n" +
                             "  [subcommands: " + subcommand_list() + "]");
  }

  Side after;
  bool only_positionals = false;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!only_positionals) {
      if (a == "-h" || a == "--help") return help_outcome(help_text(program, sub, a == "--help"));
      if (a == "--") {
        only_positionals = true;
        continue;
      }
      if (a.rfind("--", 0) == 0) {
        if (auto err = read_option(args, i, after, sub, program)) return *err;
        continue;
      }
      if (a.size() > 1 && a[0] == '-') return error_outcome(program, sub, "unexpected argument '" + a + "' found");
    }
    if (sub->positional && !after.positional) {
      after.positional = a;
      continue;
    }
    return error_outcome(program, sub, "unexpected argument '" + a + "' found");
  }
  if (sub->positional && !after.positional) {
    return error_outcome(program, sub,
                         "the following required arguments were not provided:\n  <" +
                             std::string(sub->positional->value_name) + ">");
  }

  Cli cli{build_command(*sub, after), std::nullopt, before.flag("dry-run") || after.flag("dry-run")};
  if (const auto* v = after.value("config")) {
    cli.config = *v;
  } else if (const auto* v = before.value("config")) {
    cli.config = *v;
  }
  CliParseOutcome o;
  o.cli = std::move(cli);
  return o;
}

Cli Cli::parse(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string program = "tidewright";
  if (argc > 0 && argv[0] != nullptr) {
    const std::string name = std::filesystem::path(argv[0]).filename().string();
    if (!name.empty() && plat::is_valid_utf8(name)) program = name;
  }
  CliParseOutcome o = parse_command_line(args, program);
  if (o.cli) return std::move(*o.cli);
  std::FILE* stream = o.to_stderr ? stderr : stdout;
  std::fwrite(o.text.data(), 1, o.text.size(), stream);
  std::fflush(stream);
  std::exit(o.exit_status);
}

}  // namespace tw
