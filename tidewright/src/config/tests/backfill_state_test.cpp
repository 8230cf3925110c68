#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/fs/files.hpp"
#include "platform/testing/temp_dir.hpp"
#include "tidewright/src/config/backfill_state.hpp"

using plat::testing::TempDir;
using tw::BackfillState;

TEST(BackfillState, DefaultStateIsFourLinesWithoutFinalLineBreak) {
  TempDir dir;
  const auto path = dir / "nested" / "state.json";
  auto missing = BackfillState::load(path);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->file_offset("claude.conversations", "/x"), 0u);
  ASSERT_TRUE(BackfillState{}.save(path));
  EXPECT_EQ(*plat::read_file(path), "{\n  \"topics\": {},\n  \"codex_files\": {}\n}");
}

TEST(BackfillState, RoundTripKeepsEveryMember) {
  BackfillState s;
  s.set_file_offset("claude.conversations", "C:\\Users\\a\\b.jsonl", 10);
  s.set_file_offset("claude.conversations", "C:\\Users\\a\\b.jsonl", 4);  // the later value wins, even if smaller
  const tw::FileMark mark{66306, 18446744073709551615ull, 4, "00ff00ff00ff00ff", 4, "0123456789abcdef"};
  s.set_file_offset("claude.prompts", "/h.jsonl", 9, &mark);
  s.set_file_offset("claude.prompts", "/g.jsonl", 9, &mark);
  s.set_file_offset("claude.prompts", "/g.jsonl", 12);  // an offset stored without a mark drops the old one
  s.topics["codex.sessions"].backfill_complete = true;
  s.topics["codex.sessions"].backfill_completed_at = "2026-01-02T03:04:05.250";
  tw::CodexResumeState c;
  c.safe_offset = 18446744073709551615ull;
  c.session_id = "s";
  c.model = "m";
  c.cum_input = -5;
  c.cum_reasoning = 9;
  s.codex_files["/r.jsonl"] = c;
  auto back = BackfillState::parse(s.to_json());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->file_offset("claude.conversations", "C:\\Users\\a\\b.jsonl"), 4u);
  EXPECT_EQ(back->file_offset("claude.conversations", "c:\\users\\a\\b.jsonl"), 0u);
  EXPECT_EQ(back->topics.at("codex.sessions").backfill_completed_at, "2026-01-02T03:04:05.250");
  EXPECT_EQ(back->codex_files.at("/r.jsonl"), c);
  ASSERT_NE(back->file_mark("claude.prompts", "/h.jsonl"), nullptr);
  EXPECT_EQ(*back->file_mark("claude.prompts", "/h.jsonl"), mark);
  EXPECT_EQ(back->file_mark("claude.prompts", "/g.jsonl"), nullptr);
  EXPECT_EQ(back->file_offset("claude.prompts", "/g.jsonl"), 12u);
  EXPECT_FALSE(back->topics.at("claude.conversations").backfill_complete);
}

TEST(BackfillState, LoadRules) {
  struct Case { std::string text; bool ok; };
  const Case cases[] = {
      {R"({"topics":{}})", true},
      {R"({"codex_files":{}})", false},
      {R"({"topics":{"t":{"file_offsets":{}}}})", false},
      {R"({"topics":{"t":{"backfill_complete":false}}})", false},
      {R"({"topics":{"t":{"backfill_complete":false,"backfill_completed_at":null,"file_offsets":{"a":1}}}})", true},
      {R"({"topics":{"t":{"backfill_complete":false,"file_offsets":{"a":-1}}}})", false},
      {R"({"topics":{"t":{"backfill_complete":false,"file_offsets":{"a":1.5}}}})", false},
      {R"({"topics":{"t":{"backfill_complete":false,"file_offsets":{"a":"1"}}}})", false},
      {R"({"topics":{"t":{"backfill_complete":true,"backfill_completed_at":"yesterday","file_offsets":{}}}})", false},
      {R"({"topics":{"t":{"backfill_complete":true,"backfill_completed_at":"2026-02-30T00:00:00","file_offsets":{}}}})", false},
      {R"({"topics":{},"codex_files":{"f":{}}})", false},
      {R"({"topics":{},"codex_files":{"f":{"safe_offset":3,"cum_output":-2}}})", true},
      {R"({"topics":{},"topics":{}})", false},
      {R"({"topics":{},"extra":[1,{"a":null}]})", true},
      // A state written before file identities were kept loads; a reader that does not know a topic
      // member (as an older one does not know `file_identities`) skips it.
      {R"({"topics":{"t":{"backfill_complete":false,"file_offsets":{"a":1},"later":{"a":{}}}}})", true},
      {R"({"topics":{"t":{"backfill_complete":false,"file_offsets":{"a":1},"file_identities":{"a":{"device":1,)"
       R"("inode":2,"head_length":1,"head":"0000000000000000","tail_length":1,"tail":"0000000000000000"}}}}})", true},
      {R"({"topics":{"t":{"backfill_complete":false,"file_offsets":{},"file_identities":{"a":{"device":1}}}}})", false},
      // Gone files: one line of text each, the time they went and an offset with its fingerprints per
      // topic.
      {R"({"topics":{},"gone_files":{"#1":"1 t=4/0000000000000000/0000000000000000"}})", true},
      {R"({"topics":{},"gone_files":{"#1":"1 t=4/0000000000000000/0000000000000000 u=2//"}})", true},
      {R"({"topics":{},"gone_files":{"#1":"1"}})", false},
      {R"({"topics":{},"gone_files":{"#1":"x t=4/0000000000000000/0000000000000000"}})", false},
      {R"({"topics":{},"gone_files":{"#1":"1 t=4/0000000000000000"}})", false},
      {R"({"topics":{},"gone_files":{"#1":"1 t=4/nothex/0000000000000000"}})", false},
      {R"({"topics":{},"gone_files":{"#1":"1 t=4/0000000000000000/0000000000000000/1"}})", false},
      {R"({"topics":{},"gone_files":{"#1":{}}})", false},
      {R"({"topics":null})", false},
      {"", false},
      {"   ", false},
      {"\xEF\xBB\xBF{\"topics\":{}}", false},
      {R"({"topics":{}}x)", false},
  };
  for (const auto& c : cases) {
    auto r = BackfillState::parse(c.text);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.text << (r ? "" : " -> " + r.error().message());
  }
  auto only_offset = BackfillState::parse(R"({"topics":{},"codex_files":{"f":{"safe_offset":3}}})");
  ASSERT_TRUE(only_offset);
  const auto& c = only_offset->codex_files.at("f");
  EXPECT_EQ(c.session_id, "");
  EXPECT_FALSE(c.last_uuid);
  EXPECT_EQ(c.cum_input, 0);
}

TEST(BackfillState, UnreadableFileIsMovedAsideForWriters) {
  TempDir dir;
  const auto path = dir / "state.json";
  ASSERT_TRUE(plat::write_file(path, "{broken"));
  auto load = tw::load_state_for_writer(path);
  ASSERT_TRUE(load.error);
  ASSERT_TRUE(load.moved_to);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(*plat::read_file(*load.moved_to), "{broken");
  EXPECT_TRUE(load.state.topics.empty());
}

TEST(BackfillState, WriterKilledMidSaveLeavesACompleteFile) {
  TempDir dir;
  const auto path = dir / "state.json";
  BackfillState first;
  first.set_file_offset("t", "first", 1);
  ASSERT_TRUE(first.save(path));

  for (int round = 0; round < 5; ++round) {
    const pid_t child = ::fork();
    if (child == 0) {
      BackfillState big;
      for (int i = 0; i < 20000; ++i) big.set_file_offset("t", "/some/long/path/file-" + std::to_string(i), i);
      for (;;) (void)big.save(path);
    }
    ::usleep(20000 + round * 7000);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    auto loaded = BackfillState::load(path);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_GE(loaded->topics.at("t").file_offsets.size(), 1u);
  }
}

// Whether two states hold the same entries, in whatever order their maps keep them.
bool same_content(const BackfillState& a, const BackfillState& b) {
  return nlohmann::json::parse(a.to_json()) == nlohmann::json::parse(b.to_json());
}

// Saves append what changed to the journal; a load applies it; the state is written whole again once
// the journal would outgrow it, and then holds only what is left.
TEST(BackfillState, SavesAppendChangesAndCompactWhenTheJournalOutgrowsTheSnapshot) {
  TempDir dir;
  const auto path = dir / "state.json";
  const auto journal = dir / "state.journal";
  BackfillState s;
  const tw::FileMark mark{1, 2, 4, "00ff00ff00ff00ff", 4, "0123456789abcdef"};
  for (int i = 0; i < 2000; ++i) s.set_file_offset("claude.conversations", "/p/f" + std::to_string(i), 10, i < 2 ? &mark : nullptr);
  ASSERT_TRUE(s.save(path));
  const std::string snapshot = *plat::read_file(path);
  EXPECT_EQ(s.last_save_bytes(), snapshot.size() + std::filesystem::file_size(journal));

  // One file moves on, one moves to another path with its Codex resume point, one is dropped.
  tw::CodexResumeState resume;
  resume.safe_offset = 7;
  resume.cum_input = 3;
  s.set_codex_file("/p/f1", resume);
  s.set_file_offset("claude.conversations", "/p/f0", 99, &mark);
  s.move_file("/p/f1", "/q/f1");
  s.drop_file("/p/f2");
  ASSERT_TRUE(s.save(path));
  EXPECT_LT(s.last_save_bytes(), 1000u);
  EXPECT_EQ(*plat::read_file(path), snapshot);  // untouched
  ASSERT_TRUE(s.save(path));                   // nothing changed: nothing written
  auto loaded = BackfillState::load(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(same_content(*loaded, s));
  EXPECT_EQ(loaded->file_offset("claude.conversations", "/p/f0"), 99u);
  EXPECT_EQ(loaded->file_offset("claude.conversations", "/q/f1"), 10u);
  EXPECT_EQ(loaded->file_offset("claude.conversations", "/p/f1"), 0u);
  EXPECT_EQ(loaded->codex_files.at("/q/f1"), resume);
  EXPECT_EQ(loaded->file_offset("claude.conversations", "/p/f2"), 0u);

  // The loaded state goes on appending; once the journal is larger than the snapshot, a save
  // writes the state whole, without the dropped files.
  std::uint64_t appended = 0;
  int saves = 0;
  for (int i = 3; i < 2000; ++i) {
    loaded->drop_file("/p/f" + std::to_string(i));
    ASSERT_TRUE(loaded->save(path));
    ++saves;
    appended += loaded->last_save_bytes();
    if (plat::read_file(path)->size() < snapshot.size()) break;
  }
  EXPECT_GT(saves, 100);
  EXPECT_LE(appended, 3 * snapshot.size());
  auto compacted = BackfillState::load(path);
  ASSERT_TRUE(compacted);
  EXPECT_TRUE(same_content(*compacted, *loaded));
  EXPECT_LT(compacted->topics.at("claude.conversations").file_offsets.size(), 2000u - 100u);
}

// A gone file's marked entries are kept, without device and inode (an offset without a mark is not:
// it could be another file's now), through the journal and the snapshot, until it comes back, when
// they are a path's again; and only for 30 days, and only the last 10,000 gone files.
TEST(BackfillState, GoneFilesAreKeptUntilTheyComeBackForThirtyDaysAndOnlyTheLastTenThousand) {
  TempDir dir;
  const auto path = dir / "state.json";
  const tw::FileMark mark{1, 2, 4, "00ff00ff00ff00ff", 4, "0123456789abcdef"};
  const std::int64_t now = tw::seconds_since_epoch();
  BackfillState s;
  s.set_file_offset("claude.conversations", "/p/a", 4, &mark);
  s.set_file_offset("claude.subagents", "/p/a", 4, &mark);
  tw::CodexResumeState resume;
  resume.safe_offset = 4;
  resume.session_id = "s";
  resume.cum_output = 12;
  s.set_codex_file("/p/a", resume);
  s.set_file_offset("claude.prompts", "/p/b", 9);
  ASSERT_TRUE(s.save(path));
  auto entries = s.file_entries("/p/a");
  for (auto& o : entries.offsets) o.mark->device = o.mark->inode = 0;
  s.set_file_gone("/p/a", now);
  s.set_file_gone("/p/b", now);
  EXPECT_FALSE(s.tracks("/p/a"));
  EXPECT_FALSE(s.tracks("/p/b"));
  const std::string id = tw::gone_file_id("/p/a");
  ASSERT_NE(s.gone_file("/p/a"), nullptr);
  EXPECT_EQ(s.gone_file("/p/a")->entries, entries);
  EXPECT_EQ(s.gone_file("/p/b"), nullptr);
  ASSERT_TRUE(s.save(path));
  auto loaded = BackfillState::load(path);  // from the journal
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(same_content(*loaded, s));
  ASSERT_NE(loaded->gone_file("/p/a"), nullptr);
  EXPECT_EQ(*loaded->gone_file("/p/a"), *s.gone_file("/p/a"));
  auto parsed = BackfillState::parse(s.to_json());  // from a snapshot
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_NE(parsed->gone_file("/p/a"), nullptr);
  EXPECT_EQ(*parsed->gone_file("/p/a"), *s.gone_file("/p/a"));
  EXPECT_NE(s.to_json().find("\"" + id + "\": \"" + std::to_string(now) +
                             " claude.conversations=4/00ff00ff00ff00ff/0123456789abcdef claude.subagents=4/"),
            std::string::npos)
      << s.to_json();

  loaded->move_file(id, "/q/a");  // it came back
  EXPECT_EQ(loaded->file_entries("/q/a"), entries);
  EXPECT_EQ(loaded->gone_file("/p/a"), nullptr);
  ASSERT_TRUE(loaded->save(path));
  EXPECT_TRUE(same_content(*BackfillState::load(path), *loaded));
  loaded->set_file_gone("/q/a", now);
  loaded->move_file(tw::gone_file_id("/q/a"), "/q/a");  // back at its own path
  EXPECT_EQ(loaded->file_entries("/q/a"), entries);
  EXPECT_EQ(loaded->gone_files().size(), 0u);

  BackfillState many;
  const std::int64_t day = 24 * 60 * 60;
  const auto ids = [](int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(tw::gone_file_id("/g" + std::to_string(i)));
    return out;
  };
  std::vector<std::string> made_room;
  for (int i = 0; i < 10'005; ++i) {
    const std::string key = "/g" + std::to_string(i);
    many.set_file_offset("claude.conversations", key, 4, &mark);
    const auto forgotten = many.set_file_gone(key, i < 100 ? now - 31 * day + i : now - day + i);
    made_room.insert(made_room.end(), forgotten.begin(), forgotten.end());
  }
  EXPECT_EQ(many.gone_files().size(), 10'000u);
  EXPECT_EQ(many.gone_file("/g4"), nullptr);  // the oldest made room
  EXPECT_NE(many.gone_file("/g5"), nullptr);
  EXPECT_EQ(made_room, ids(0, 5));  // and the callers are told which
  many.set_file_offset("claude.conversations", "/g500", 1);  // a new file at a gone file's path
  EXPECT_EQ(many.gone_file("/g500"), nullptr);
  EXPECT_EQ(BackfillState(many).expire_gone_files(now), ids(5, 100));
  ASSERT_TRUE(many.save(path));  // forgets what went more than 30 days ago
  EXPECT_EQ(many.gone_files().size(), 10'000u - 95 - 1);
  EXPECT_EQ(many.gone_file("/g99"), nullptr);
  EXPECT_NE(many.gone_file("/g100"), nullptr);
  auto reloaded = BackfillState::load(path);
  ASSERT_TRUE(reloaded);
  EXPECT_TRUE(same_content(*reloaded, many));
}

// A journal line cut short by a crash is not applied, nor is a journal that continues another
// snapshot (a crash between writing the snapshot and starting the journal anew).
TEST(BackfillState, CutJournalLinesAndJournalsOfAnotherSnapshotAreIgnored) {
  TempDir dir;
  const auto path = dir / "state.json";
  const auto journal = dir / "state.journal";
  BackfillState s;
  s.set_file_offset("t", "/a", 1);
  ASSERT_TRUE(s.save(path));
  s.set_file_offset("t", "/a", 2);
  ASSERT_TRUE(s.save(path));
  const std::string whole = *plat::read_file(journal);
  s.set_file_offset("t", "/a", 3);
  ASSERT_TRUE(s.save(path));
  const std::string longer = *plat::read_file(journal);
  ASSERT_TRUE(plat::write_file(journal, longer.substr(0, longer.size() - 5)));
  EXPECT_EQ(BackfillState::load(path)->file_offset("t", "/a"), 2u);

  // Saving after such a load writes everything again.
  auto reloaded = BackfillState::load(path);
  reloaded->set_file_offset("t", "/b", 5);
  ASSERT_TRUE(reloaded->save(path));
  EXPECT_EQ(BackfillState::load(path)->file_offset("t", "/a"), 2u);
  EXPECT_EQ(BackfillState::load(path)->file_offset("t", "/b"), 5u);

  // The old journal beside a newer snapshot.
  ASSERT_TRUE(plat::write_file(journal, whole));
  EXPECT_EQ(BackfillState::load(path)->file_offset("t", "/a"), 2u);
  ASSERT_TRUE(plat::write_file(journal, whole + "{\"file\":\"/a\",\"offsets\":{\"t\":{\"offset\":9}}}\n"));
  EXPECT_EQ(BackfillState::load(path)->file_offset("t", "/a"), 2u);
}

// A writer killed while it appends leaves a state that loads, with every offset one it saved.
TEST(BackfillState, WriterKilledMidAppendLeavesOffsetsItSaved) {
  TempDir dir;
  const auto path = dir / "state.json";
  BackfillState first;
  for (int f = 0; f < 50; ++f) first.set_file_offset("t", "/f" + std::to_string(f), 0);
  ASSERT_TRUE(first.save(path));
  for (int round = 0; round < 5; ++round) {
    const pid_t child = ::fork();
    if (child == 0) {
      auto state = BackfillState::load(path);
      if (!state) ::_exit(1);
      for (std::uint64_t n = 1;; ++n) {
        for (int f = 0; f < 50; f += 1 + static_cast<int>(n % 3)) {
          const std::string key = "/f" + std::to_string(f);
          state->set_file_offset("t", key, state->file_offset("t", key) + n);
        }
        (void)state->save(path);
      }
    }
    ::usleep(20000 + round * 7000);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    auto loaded = BackfillState::load(path);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->topics.at("t").file_offsets.size(), 50u);
  }
}

TEST(StateLock, SecondProcessIsRefusedUntilTheHolderEnds) {
  TempDir dir;
  const auto state = dir / "sub" / "state.json";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    auto lock = tw::open_state_lock(state);
    char c = (lock && lock->has_value()) ? 'y' : 'n';
    (void)::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_TRUE(std::filesystem::exists(dir / "sub" / "state.lock"));

  auto held = tw::open_state_lock(state);
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->has_value());
  auto watcher = tw::open_state_lock_or_fail(state);
  ASSERT_FALSE(watcher);
  EXPECT_EQ(watcher.error().message(), tw::kStateLockHeldMessage);

  ::kill(holder, SIGKILL);  // a crashed holder leaves no stale lock
  ::waitpid(holder, nullptr, 0);
  auto after = tw::open_state_lock(state);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->has_value());
}
