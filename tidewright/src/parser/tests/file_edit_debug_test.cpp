/*
 * Checks how file versions kept under names like "h@v3" and lines of a debug log turn into
 * records. The file edit tests write small files into a temporary directory and parse them by
 * path. The version comes from the name, while the extension and language come from the content.
 * Line counts depend on the file one version lower in the same directory, so the order of the
 * writes matters. The debug log tests pass in single lines and end by checking that threads share
 * one compiled pattern.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tidewright/src/parser/debug_log_reader.hpp"
#include "tidewright/src/parser/file_edit_reader.hpp"
#include "tidewright/src/parser/tests/temp_dir.hpp"

namespace tw {
namespace {

using testing::TempDir;

// The split is at the last "@v", so "a@b@v12" gives hash "a@b". The number may carry a plus sign
// but must have digits, run to the end of the name and fit in 64 bits: the largest value passes
// and one more is rejected.
TEST(FileEditReader, VersionNameRule) {
  struct Case {
    const char* name;
    bool ok;
    const char* hash;
    std::uint64_t version;
  } cases[] = {
      {"abc@v1", true, "abc", 1},
      {"abc@v+7", true, "abc", 7},
      {"a@b@v12", true, "a@b", 12},
      {"abc@v18446744073709551615", true, "abc", UINT64_MAX},
      {"abc@v18446744073709551616", false, "", 0},
      {"abc@v", false, "", 0},
      {"abc@v+", false, "", 0},
      {"abc@v-1", false, "", 0},
      {"abc@w1", false, "", 0},
      {"abc@v1x", false, "", 0},
      {"abcv1", false, "", 0},
  };
  for (const auto& c : cases) {
    const auto n = parse_file_version_name(c.name);
    ASSERT_EQ(n.has_value(), c.ok) << c.name;
    // Rejected names have no value to look into; the hash and version in their rows are fillers.
    if (!n) continue;
    EXPECT_EQ(n->hash, c.hash);
    EXPECT_EQ(n->version, c.version);
  }
}

TEST(FileEditReader, FirstVersionCountsItsLines) {
  TempDir dir;
  // Versions 0 and 1 both count as first. On the second pass "h@v0" lies beside "h@v1" with the
  // same text, so comparing the two would give 0 added lines instead of 2.
  for (const char* name : {"h@v0", "h@v1"}) {
    const auto path = dir.write(std::string("fh/") + name, "use std::io;\nfn main() {}\n");
    TempDir::set_mtime(path, 1714557600, 500'000'000);
    const auto e = parse_file_edit(path, "sess", "alice");
    ASSERT_TRUE(e) << name;
    EXPECT_EQ(e->session_id, "sess");
    EXPECT_EQ(e->file_path, name);
    EXPECT_EQ(e->file_hash, "h");
    // The half second set on the file is cut off, not rounded up.
    EXPECT_EQ(e->ts, (Timestamp{1714557600, 0}));
    EXPECT_EQ(e->file_size_bytes, 26);
    EXPECT_EQ(e->lines_added, 2);
    EXPECT_EQ(e->lines_removed, 0);
    EXPECT_EQ(e->file_extension, ".rs");
    EXPECT_EQ(e->language, "Rust");
    EXPECT_EQ(e->project_path, std::nullopt);
    EXPECT_EQ(e->user_id, "alice");
  }
}

// Each new line is looked up among the old ones, so order is ignored but repeats count one by one.
TEST(FileEditReader, LaterVersionsCompareLineSetsWithThePreviousOne) {
  TempDir dir;
  dir.write("fh/h@v2", "a\nb\nc\nd\n");
  const auto v3 = dir.write("fh/h@v3", "b\na\nx\nx\nx\nd\n");
  const auto e = parse_file_edit(v3, "s", "u");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->version, 3);
  EXPECT_EQ(e->lines_added, 3);    // "x" three times; moved lines count nothing
  EXPECT_EQ(e->lines_removed, 1);  // "c"

  // The previous version is missing: everything counts as added.
  const auto v5 = dir.write("fh/h@v5", "one\ntwo\n");
  // Version 3 is still in the directory, yet it is not used in place of version 4: that would make
  // lines_removed greater than 0.
  const auto missing = parse_file_edit(v5, "s", "u");
  EXPECT_EQ(missing->lines_added, 2);
  EXPECT_EQ(missing->lines_removed, 0);
}

TEST(FileEditReader, UnreadableContentKeepsTheRecord) {
  TempDir dir;
  const auto v1 = dir.write("fh/h@v1", "\xFF\xFE");
  auto e = parse_file_edit(v1, "s", "u");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->lines_added, std::nullopt);
  // A first version has nothing to remove, so 0 is known even when the text is not UTF-8. From
  // version 2 on the removed count needs the text and is empty as well.
  EXPECT_EQ(e->lines_removed, 0);
  EXPECT_EQ(e->file_extension, std::nullopt);

  const auto v2 = dir.write("fh/h@v2", "\xFF");
  e = parse_file_edit(v2, "s", "u");
  EXPECT_EQ(e->lines_added, std::nullopt);
  EXPECT_EQ(e->lines_removed, std::nullopt);

  // No file at all: no metadata, so no size and the 1970 time.
  e = parse_file_edit(dir.path() / "fh/h@v9", "s", "u");
  // The name alone decides whether there is a record; a missing file just leaves the fields that
  // need it empty.
  ASSERT_TRUE(e);
  EXPECT_EQ(e->file_size_bytes, std::nullopt);
  EXPECT_EQ(e->ts, plat::kUnixEpoch);
  EXPECT_EQ(e->lines_added, std::nullopt);

  EXPECT_FALSE(parse_file_edit(dir.write("fh/plain.txt", "x"), "s", "u"));
}

TEST(FileEditReader, VersionKeepsLowThirtyTwoBits) {
  TempDir dir;
  const auto e = parse_file_edit(dir.write("fh/h@v4294967297", "x\n"), "s", "u");
  ASSERT_TRUE(e);
  // 4294967297 is 2^32 + 1, so the low 32 bits leave 1. The name rule itself accepts the full
  // 64-bit number.
  EXPECT_EQ(e->version, 1);
}

// A shebang or the opening keyword decides. Rust keywords count at the very start, so "use x;"
// after another line or after an empty first line gives nothing. "import" alone is not enough,
// since it can open Python as well as TypeScript.
TEST(FileEditReader, ExtensionSniffing) {
  struct Case {
    const char* content;
    std::optional<std::string> ext;
  } cases[] = {
      {"#!/usr/bin/env python3\nprint(1)\n", ".py"},
      {"#!/usr/bin/env node\n", ".js"},
      {"#!/usr/local/bin/bun\n", ".js"},
      {"#!/bin/bash\n", ".sh"},
      {"#!/bin/zsh\n", ".sh"},
      {"#!/usr/bin/fish\n", ".sh"},
      {"#!/usr/bin/perl\n", std::nullopt},
      {"mod parser;\n", ".rs"},
      {"fn \n", ".rs"},
      {"import os\n\ndef main(): pass\n", ".py"},
      {"from x import y\nclass A: pass\n", ".py"},
      {"import { a } from 'b';\n", ".ts"},
      {"package main\n", std::nullopt},
      {"ab\nuse x;\n", std::nullopt},
      {"\nuse x;\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sniff_extension(c.content), c.ext) << c.content;
  }
  EXPECT_EQ(language_of_extension(".ts"), "TypeScript");
  EXPECT_EQ(language_of_extension(".js"), "JavaScript");
  EXPECT_EQ(language_of_extension(".sh"), "Shell");
  EXPECT_EQ(language_of_extension(".py"), "Python");
  EXPECT_EQ(language_of_extension(".go"), std::nullopt);
}

// A second bracket becomes the component when text follows it; in "[ERROR] [only]" it is the
// message itself. The level keeps its case, and outer white space, including the line ending, is
// trimmed.
TEST(DebugLogReader, SplitsTimeLevelComponentAndMessage) {
  struct Case {
    const char* line;
    bool ok;
    const char* level;
    std::optional<std::string> component;
    const char* message;
  } cases[] = {
      {"2024-05-01T10:00:00.123Z [DEBUG] [mcp] server started", true, "DEBUG", "mcp", "server started"},
      {"   2024-05-01T10:00:00.123Z [info] plain message\r\n", true, "info", std::nullopt, "plain message"},
      {"2024-05-01T10:00:00Z [WARN] [a] [b] rest", true, "WARN", "a", "[b] rest"},
      {"2024-05-01T10:00:00Z [ERROR] [only]", true, "ERROR", std::nullopt, "[only]"},
      {"2024-05-01T10:00:00Z\t[ERROR]\u3000tabs and ideographic space", true, "ERROR", std::nullopt,
       "tabs and ideographic space"},
      {"2024-05-01T10:00Z [INFO] no seconds", false, "", std::nullopt, ""},
      {"    at Object.<anonymous> (file.js:1:1)", false, "", std::nullopt, ""},
      {"2024-05-01T10:00:00Z INFO missing brackets", false, "", std::nullopt, ""},
      {"", false, "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto d = parse_debug_log(c.line, "sess", "alice");
    ASSERT_EQ(d.has_value(), c.ok) << c.line;
    if (!d) continue;
    EXPECT_EQ(d->log_level, c.level) << c.line;
    EXPECT_EQ(d->log_component, c.component) << c.line;
    EXPECT_EQ(d->log_message, c.message) << c.line;
    EXPECT_EQ(d->session_id, "sess");
    EXPECT_EQ(d->user_id, "alice");
  }
  EXPECT_EQ(plat::to_rfc3339(parse_debug_log("2024-05-01T10:00:00.123Z [D] x", "s", "u")->ts),
            "2024-05-01T10:00:00.123Z");
}

TEST(DebugLogReader, PatternIsSharedAcrossThreads) {
  std::vector<const re2::RE2*> seen(8);
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start and each thread writes its own slot, so
  // no lock is needed. The index is captured by value because the loop changes it.
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] {
      seen[i] = &debug_line_regex();
      EXPECT_TRUE(parse_debug_log("2024-05-01T10:00:00Z [I] m", "s", "u"));
    });
  }
  for (auto& t : threads) t.join();
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
  // RE2 reports a bad pattern through ok() and does not throw, so this is where a broken
  // expression shows.
  EXPECT_TRUE(debug_line_regex().ok());
}

}  // namespace
}  // namespace tw
