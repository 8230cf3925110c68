/*
 * Exercises the command-line parser directly, with no program started: each test hands an argument
 * vector to the parser and inspects the outcome it returns. An outcome that holds a parsed `cli`
 * carries the global options and a variant with the chosen subcommand. One without it carries the
 * text to print, the exit status and whether that text belongs on stderr. The table-driven test
 * covers refusals and help, the next one compares short and long help, and the last reads values
 * and defaults out of the variant.
 */
#include <gtest/gtest.h>

#include "tidewright/src/app/cli.hpp"

using tw::parse_command_line;

namespace {
// `args` holds only what follows the program name, so an empty vector stands for a bare
// `tidewright`.
tw::CliParseOutcome parse(std::vector<std::string> args) { return parse_command_line(args, "tidewright"); }
}  // namespace

TEST(CommandLine, RefusedLinesAndHelpEndWithTheirStatus) {
  // `fragment` has to occur somewhere in the text, so wording around it can change without
  // breaking a row.
  struct Case { std::vector<std::string> args; int status; bool to_stderr; const char* fragment; };
  // Repeating an option on one side of the subcommand is refused here; `--config` given once on
  // each side is accepted further down. In the `--polytarn x` row, `x` is taken as the option's
  // value, so the connection string still counts as absent.
  const Case cases[] = {
      {{}, 2, true, "Usage: tidewright [OPTIONS] <COMMAND>"},
      {{"--dry-run"}, 2, true, "requires a subcommand"},
      {{"bogus"}, 2, true, "unrecognized subcommand 'bogus'"},
      {{"status", "--bogus"}, 2, true, "unexpected argument '--bogus'"},
      {{"--version"}, 2, true, "unexpected argument '--version'"},
      {{"status", "-v"}, 2, true, "unexpected argument '-v'"},
      {{"status", "--dry-run", "--dry-run"}, 2, true, "cannot be used multiple times"},
      {{"--config", "a", "--config", "b", "status"}, 2, true, "cannot be used multiple times"},
      {{"status", "--config"}, 2, true, "a value is required for '--config <CONFIG>'"},
      {{"backfill", "--topic"}, 2, true, "a value is required for '--topic <TOPIC>'"},
      {{"backfill", "--force=true"}, 2, true, "unexpected value 'true' for '--force'"},
      {{"status", "extra"}, 2, true, "unexpected argument 'extra'"},
      {{"provision"}, 2, true, "<CONNECTION_STRING>"},
      {{"provision", "--polytarn", "x"}, 2, true, "<CONNECTION_STRING>"},
      {{"provision", "a", "b"}, 2, true, "unexpected argument 'b'"},
      {{"status", "\xff"}, 2, true, "invalid UTF-8"},
      {{"-h"}, 0, false, "Commands:"},
      {{"--help"}, 0, false, "Commands:"},
      {{"help"}, 0, false, "Commands:"},
      {{"help", "cleanup"}, 0, false, "Use this when the Vesperline server has been reset or to start fresh."},
      {{"cleanup", "--help"}, 0, false, "Use this when the Vesperline server has been reset or to start fresh."},
      {{"export", "--help"}, 0, false, "Output can be served directly by the SPA dev server (public/mock-seed/)."},
      {{"provision", "--help"}, 0, false, "Examples: tidewright provision \"postgresql://"},
  };
  for (const auto& c : cases) {
    auto o = parse(c.args);
    // All rows share the same assertions, so the joined arguments are what tells which row failed.
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    // A row that parses ends the whole test and leaves later rows unchecked; the mismatches below
    // are reported and the loop goes on.
    ASSERT_FALSE(o.cli) << line;
    EXPECT_EQ(o.exit_status, c.status) << line;
    EXPECT_EQ(o.to_stderr, c.to_stderr) << line;
    EXPECT_NE(o.text.find(c.fragment), std::string::npos) << line << "\n" << o.text;
  }
}

TEST(CommandLine, ShortHelpOfCleanupOmitsTheSecondParagraph) {
  auto o = parse({"cleanup", "-h"});
  EXPECT_EQ(o.exit_status, 0);
  // The table above expects this same sentence from `cleanup --help`, so `-h` and `--help` must
  // stay distinct.
  EXPECT_EQ(o.text.find("Use this when"), std::string::npos);
  EXPECT_NE(o.text.find("Clean up local state (credentials, backfill offsets, user state)"), std::string::npos);
  auto help = parse({"--help"});
  EXPECT_NE(help.text.find("--config <CONFIG>  Config file path (default: ~/.tidewright/config.toml)"),
            std::string::npos);
  // The dash is matched byte for byte, so a plain hyphen in the help text would fail.
  EXPECT_NE(help.text.find("Dry run \u2014 parse and validate but don't send to Vesperline"), std::string::npos);
  // The default shown here is also asserted as a parsed value in the next test; the two change
  // together.
  EXPECT_NE(parse({"export", "-h"}).text.find("Output directory for Parquet files [default: export]"),
            std::string::npos);
}

TEST(CommandLine, ParsesEverySubcommandAndGlobalOptionsOnEitherSide) {
  auto a = parse({"--dry-run", "status"});
  auto b = parse({"status", "--dry-run"});
  // Stops the test here on a failure, because the lines below dereference both results.
  ASSERT_TRUE(a.cli && b.cli);
  EXPECT_TRUE(a.cli->dry_run && b.cli->dry_run);
  EXPECT_TRUE(std::holds_alternative<tw::StatusCommand>(a.cli->command));

  auto c1 = parse({"--config", "x.toml", "start"});
  auto c2 = parse({"start", "--config=x.toml"});
  ASSERT_TRUE(c1.cli && c2.cli);
  EXPECT_EQ(c1.cli->config, "x.toml");
  EXPECT_EQ(c2.cli->config, "x.toml");
  // With a value on each side, the one after the subcommand wins: `b` replaces `a`.
  auto both = parse({"--config", "a", "status", "--config", "b", "--dry-run"});
  ASSERT_TRUE(both.cli);
  EXPECT_EQ(both.cli->config, "b");

  // Spaces and equals signs inside one argument neither split it nor turn it into an option.
  auto p = parse({"provision", "host=localhost port=5432 user=u"});
  ASSERT_TRUE(p.cli);
  const auto& prov = std::get<tw::ProvisionCommand>(p.cli->command);
  EXPECT_EQ(prov.connection_string, "host=localhost port=5432 user=u");
  EXPECT_EQ(prov.polytarn, "claude_lumen");
  EXPECT_FALSE(prov.skip_polytarn);

  auto e = parse({"export"});
  ASSERT_TRUE(e.cli);
  EXPECT_EQ(std::get<tw::ExportCommand>(e.cli->command).output, "export");
  EXPECT_FALSE(std::get<tw::ExportCommand>(e.cli->command).skip_analytics);

  auto bf = parse({"backfill", "--topic", "claude.tool_calls", "--force"});
  ASSERT_TRUE(bf.cli);
  EXPECT_EQ(std::get<tw::BackfillCommand>(bf.cli->command).topic, "claude.tool_calls");
  EXPECT_TRUE(std::get<tw::BackfillCommand>(bf.cli->command).force);
  auto bf0 = parse({"backfill"});
  // Without `--topic` the field stays unset, which keeps "no topic given" apart from a named one.
  EXPECT_FALSE(std::get<tw::BackfillCommand>(bf0.cli->command).topic);

  auto cl = parse({"cleanup", "--all"});
  ASSERT_TRUE(cl.cli);
  EXPECT_TRUE(std::get<tw::CleanupCommand>(cl.cli->command).all);
  auto st = parse({"setup", "--insecure"});
  EXPECT_TRUE(std::get<tw::SetupCommand>(st.cli->command).insecure);
}
