/*
 * Produces transcript text from a seed: write() fills session files turn by turn until a byte
 * budget is reached, and turn_lines() makes the three JSON lines of one turn, taking its filler
 * text from words(). A single random engine runs through all these calls, so the text of a turn
 * depends on the seed and on everything drawn before it, not just on its session and turn numbers.
 */
#pragma once
// Writes a realistic Claude Code transcript corpus: sessions of user prompts, assistant answers with
// text and tool uses, and tool results, spread over project folders like ~/.claude/projects.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace bench {

class CorpusGenerator {
 public:
  explicit CorpusGenerator(std::uint64_t seed = 42) : rng_(seed) {}

  // Writes about `bytes` bytes of transcripts under `projects`; returns the bytes written.
  std::uint64_t write(const std::filesystem::path& projects, std::uint64_t bytes) {
    std::uint64_t written = 0;
    // The budget is tested before each turn, so the total can pass it by at most one turn's lines,
    // and a budget of 0 creates no folder or file.
    for (int session = 0; written < bytes; ++session) {
      // Sessions 3, 23 and 43 share a folder; the full session number in the file name keeps their
      // files apart.
      const auto dir = projects / ("-work-project-" + std::to_string(session % 20));
      std::filesystem::create_directories(dir);
      std::ofstream out(dir / ("session-" + std::to_string(session) + ".jsonl"), std::ios::binary);
      for (int turn = 0; turn < 200 && written < bytes; ++turn) {
        const std::string lines = turn_lines(session, turn);
        out << lines;
        written += lines.size();
      }
    }
    return written;
  }

  std::string turn_lines(int session, int turn) {
    const std::string sid = "s" + std::to_string(session);
    // The turn number counts as seconds: turn 75 gives 10:01:15, and the last turn that write()
    // asks for, 199, gives 10:03:19.
    const std::string ts = "2024-05-01T10:" + two(turn / 60 % 60) + ":" + two(turn % 60) + ".000Z";
    const std::string u = sid + "-u" + std::to_string(turn), a = sid + "-a" + std::to_string(turn);
    const std::string tool = "toolu_" + sid + "_" + std::to_string(turn);
    std::string s;
    s += R"({"type":"user","uuid":")" + u + R"(","parentUuid":null,"sessionId":")" + sid + R"(","timestamp":")" + ts +
         R"(","isSidechain":false,"userType":"external","version":"1.2.3","gitBranch":"main","cwd":"/work/app",)"
         R"("message":{"role":"user","content":")" + words(12 + turn % 40) + "\"}}\n";
    s += R"({"type":"assistant","uuid":")" + a + R"(","parentUuid":")" + u + R"(","sessionId":")" + sid +
         R"(","requestId":"req_)" + std::to_string(turn) + R"(","timestamp":")" + ts +
         R"(","cwd":"/work/app","message":{"role":"assistant","model":"model-large","stop_reason":"tool_use",)"
         R"("usage":{"input_tokens":1200,"output_tokens":350,"cache_creation_input_tokens":40,"cache_read_input_tokens":900},)"
         R"("content":[{"type":"text","text":")" + words(60 + turn % 200) +
         R"("},{"type":"tool_use","id":")" + tool + R"(","name":"Bash","input":{"command":"grep -rn )" + words(3) +
         R"( src/","description":")" + words(6) + "\"}}]}}\n";
    // The tool result points back to the assistant line through parentUuid and to its tool call
    // through the tool id. Its own uuid is the prompt's plus "r", which keeps the two user lines
    // of a turn distinct.
    s += R"({"type":"user","uuid":")" + u + R"(r","parentUuid":")" + a + R"(","sessionId":")" + sid +
         R"(","timestamp":")" + ts + R"(","cwd":"/work/app","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" +
         tool + R"(","content":")" + words(40 + turn % 100) + R"(","is_error":false}]}})" + "\n";
    return s;
  }

 private:
  static std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

  std::string words(int n) {
    static const char* kWords[] = {"the", "function", "returns", "a", "value", "when", "called", "with", "file",
                                   "path", "error", "handling", "is", "needed", "for", "caf\u00e9", "test", "build",
                                   "module", "config", "parser", "token", "stream", "index", "query", "result"};
    std::string s;
    std::uniform_int_distribution<int> pick(0, static_cast<int>(std::size(kWords)) - 1);
    for (int i = 0; i < n; ++i) {
      // This appends a backslash and an n, not a real line break, so the text stays a valid JSON
      // string and each record stays on one line.
      if (i > 0) s += (i % 17 == 0) ? "\\n" : " ";
      s += kWords[pick(rng_)];
    }
    return s;
  }

  std::mt19937_64 rng_;
};

}  // namespace bench
