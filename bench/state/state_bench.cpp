// The agent's state as files come and go: how large state.json and its journal stay, and how many
// bytes each save writes, after 10,000 transcripts came and went twice (each gone file kept as a
// small record, the last 10,000 of them), and while 10,000 live files each gain a line between saves
// one at a time. See README.md.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.hpp"
#include "tidewright/src/config/backfill_state.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string fmt_hex(std::uint64_t v);

namespace {

constexpr const char* kTopic = "claude.conversations";

std::string transcript(int i) {
  return "/home/someone/.claude/projects/-home-someone-work-project-" + std::to_string(i % 40) + "/" +
         "0199a1b2-c3d4-7e5f-8a9b-" + std::to_string(100000000000 + i) + ".jsonl";
}

tw::FileMark mark_of(int i, std::uint64_t offset) {
  return {66306, 1000000 + static_cast<std::uint64_t>(i), 1024, "00ff00ff00ff00ff", 1024,
          fmt_hex(offset)};
}

std::uint64_t on_disk(const fs::path& state) {
  std::error_code ec;
  std::uint64_t n = fs::file_size(state, ec);
  if (ec) n = 0;
  fs::path journal = state;
  journal.replace_extension("journal");
  const auto j = fs::file_size(journal, ec);
  return n + (ec ? 0 : j);
}

struct Saves {
  int count = 0;
  std::uint64_t bytes = 0;
  std::uint64_t largest = 0;
  double seconds = 0;
  std::vector<std::uint64_t> each;
  void save(tw::BackfillState& state, const fs::path& path) {
    const auto t0 = Clock::now();
    if (!state.save(path)) std::fprintf(stderr, "save failed\n");
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    ++count;
    bytes += state.last_save_bytes();
    largest = std::max(largest, state.last_save_bytes());
    each.push_back(state.last_save_bytes());
  }
  // The bytes of the save in the middle: what a save typically writes, whatever the whole rewrites.
  std::uint64_t median() {
    if (each.empty()) return 0;
    std::nth_element(each.begin(), each.begin() + static_cast<std::ptrdiff_t>(each.size() / 2), each.end());
    return each[each.size() / 2];
  }
};

void row(const char* what, Saves& s, std::uint64_t state_bytes) {
  std::printf("%-44s %6d saves  %10.0f B/save  %8llu B median  %10llu B largest  %8.3f ms/save  state+journal %10llu B\n",
              what, s.count, s.count ? static_cast<double>(s.bytes) / s.count : 0.0,
              static_cast<unsigned long long>(s.median()), static_cast<unsigned long long>(s.largest),
              s.count ? 1000 * s.seconds / s.count : 0.0, static_cast<unsigned long long>(state_bytes));
}

}  // namespace

std::string fmt_hex(std::uint64_t v) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return text;
}

int main() {
  plat::testing::TempDir dir;
  const fs::path path = dir / "state.json";
  tw::BackfillState state;
  // Files appear, are read, and go; a save after every 100 changes (about one a second while many
  // sessions end).
  for (int round = 0; round < 2; ++round) {
    Saves come, go;
    const int base = round * 10000;
    for (int i = base; i < base + 10000; ++i) {
      const auto mark = mark_of(i, 4096);
      state.set_file_offset(kTopic, transcript(i), 4096, &mark);
      if (i % 100 == 99) come.save(state, path);
    }
    row(round == 0 ? "10,000 files read" : "10,000 more files read", come, on_disk(path));
    for (int i = base; i < base + 10000; ++i) {
      state.set_file_gone(transcript(i), tw::seconds_since_epoch());
      if (i % 100 == 99) go.save(state, path);
    }
    row(round == 0 ? "the 10,000 files gone" : "the 10,000 more gone", go, on_disk(path));
  }
  // 10,000 live files; one of them gains a line between two saves.
  for (int i = 0; i < 10000; ++i) {
    const auto mark = mark_of(i, 4096);
    state.set_file_offset(kTopic, transcript(i), 4096, &mark);
  }
  Saves fill;
  fill.save(state, path);
  Saves one;
  for (int k = 0; k < 2000; ++k) {
    const int i = (k * 7919) % 10000;
    const std::uint64_t offset = 4096 + 300 * static_cast<std::uint64_t>(k + 1);
    const auto mark = mark_of(i, offset);
    state.set_file_offset(kTopic, transcript(i), offset, &mark);
    one.save(state, path);
  }
  row("10,000 live files, one line per save", one, on_disk(path));
  std::printf("whole state of 10,000 live files and %zu gone ones: %zu B (what each save wrote before the journal)\n",
              state.gone_files().size(), state.to_json().size());
  return 0;
}
