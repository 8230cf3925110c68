// Writes a synthetic corpus of Claude Code transcript lines shaped like real sessions: user prompts,
// assistant replies with text, thinking and tool uses, tool results (with the large `toolUseResult`
// copy that Claude Code adds), system notes, progress and summary lines, some non-ASCII text.
//
//   parser_corpus_generator <output file> <size in MB> [seed]

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Builds random transcript lines as JSON, one session at a time, in a string that main writes out
// until the requested size is reached. session() first sets the id, directory, branch, date and
// clock that its lines share. The line methods draw on one random generator; all but the summary
// open with common(), which links each line to the one before it through parent_, and take their
// time from timestamp(), which moves the clock on. Lines must therefore be made in the order they
// are written.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  // One session's worth of lines appended to `out`.
  void session(std::string& out) {
    session_id_ = uuid();
    cwd_ = "/home/dev/projects/" + pick(kProjects);
    branch_ = pick(kBranches);
    parent_.clear();
    // Months 1 to 9 and days 10 to 19 keep both fields two digits wide: remainders of 3 and 7 give
    // 2025-04-17T.
    std::string ts_base = "2025-0" + std::to_string(1 + rng_() % 9) + "-1" + std::to_string(rng_() % 10) + "T";
    clock_ = static_cast<int>(rng_() % 40000);
    ts_prefix_ = ts_base;

    line(out, progress_line());
    const int turns = 3 + static_cast<int>(rng_() % 25);
    for (int t = 0; t < turns; ++t) {
      line(out, user_prompt_line());
      const int steps = static_cast<int>(rng_() % 6);
      for (int s = 0; s < steps; ++s) {
        std::vector<std::string> ids;
        line(out, assistant_line(true, ids));
        // Each tool use is answered by one result line, in the same order, before the next
        // assistant line.
        for (const auto& id : ids) line(out, tool_result_line(id));
      }
      std::vector<std::string> none;
      line(out, assistant_line(false, none));
      if (rng_() % 10 == 0) line(out, system_line());
    }
    // Must come last: leafUuid takes parent_, which by now holds the uuid of the session's final
    // chained line.
    line(out, summary_line());
  }

 private:
  static inline const std::vector<std::string> kProjects = {"billing-service", "web-frontend", "infra",
                                                            "data-pipeline", "mobile-app", "docs-site"};
  static inline const std::vector<std::string> kBranches = {"main", "feature/search", "fix/timeouts",
                                                            "release-2.4", "dev"};
  static inline const std::vector<std::string> kWords = {
      "the", "function", "returns", "error", "when", "input", "is", "empty", "we", "should", "add", "a",
      "test", "for", "this", "case", "and", "update", "docs", "café", "naïve", "résumé", "数据", "処理",
      "build", "fails", "on", "CI", "because", "of", "missing", "dependency", "refactor", "module", "into",
      "smaller", "parts", "check", "edge", "cases", "path", "config", "—", "→", "✓"};
  static inline const std::vector<std::string> kModels = {"claude-sonnet-4-5-20250929", "claude-opus-4-1-20250805",
                                                          "claude-haiku-4-5-20251001"};

  // The random choices all come from this generator, so adding, removing or moving a draw changes
  // what is generated after it, later sessions included.
  std::mt19937_64 rng_;
  std::string session_id_, cwd_, branch_, parent_, ts_prefix_;
  int clock_ = 0;

  const std::string& pick(const std::vector<std::string>& v) { return v[rng_() % v.size()]; }

  std::string uuid() {
    static constexpr char kHex[] = "0123456789abcdef";
    // Starts as 36 dashes; the loop fills in 32 hex digits and skips positions 8, 13, 18 and 23,
    // giving the 8-4-4-4-12 layout. No version bits are set.
    std::string s(36, '-');
    for (int i = 0; i < 36; ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) continue;
      s[i] = kHex[rng_() % 16];
    }
    return s;
  }

  std::string timestamp() {
    // Integer division turns 0 to 8999 into 0 to 8, so each call adds 1 to 9 seconds and times
    // rise strictly within a session. A session starts at 39999 at most and has up to 487 timed
    // lines, so the clock stays below 44383 seconds, about 12:19, and does not pass midnight.
    clock_ += 1 + static_cast<int>(rng_() % 9000) / 1000;
    const int ms = static_cast<int>(rng_() % 1000);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03dZ", (clock_ / 3600) % 24, (clock_ / 60) % 60, clock_ % 60, ms);
    return ts_prefix_ + buf;
  }

  // About one gap in twelve is a newline, so the result must go through q() before it enters a
  // line.
  std::string words(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i > 0) s += (rng_() % 12 == 0) ? "\n" : " ";
      s += pick(kWords);
    }
    return s;
  }

  // JSON string literal of `text`.
  static std::string q(std::string_view text) {
    // Quote, backslash, newline and tab are the only characters handled, enough for the texts made
    // here; UTF-8 bytes pass through as they are. An unescaped newline would split the record in
    // two.
    std::string s = "\"";
    for (char c : text) {
      switch (c) {
        case '"': s += "\\\""; break;
        case '\\': s += "\\\\"; break;
        case '\n': s += "\\n"; break;
        case '\t': s += "\\t"; break;
        default: s += c;
      }
    }
    s += '"';
    return s;
  }

  // Returns an object left open: callers append their own fields and the closing brace.
  std::string common(std::string_view type, const std::string& uuid_text) {
    std::string s = "{\"parentUuid\":" + (parent_.empty() ? std::string("null") : q(parent_)) +
                    ",\"isSidechain\":false,\"userType\":\"external\",\"cwd\":" + q(cwd_) +
                    ",\"sessionId\":" + q(session_id_) + ",\"version\":\"2.0.14\",\"gitBranch\":" + q(branch_) +
                    ",\"type\":" + q(type);
    // Set only after the old value has been written above, so this line names its predecessor and
    // the next one will name this line.
    parent_ = uuid_text;
    return s;
  }

  std::string progress_line() {
    const std::string id = uuid();
    return common("progress", id) +
           ",\"data\":{\"type\":\"hook_progress\",\"hookEvent\":\"SessionStart\",\"hookName\":\"SessionStart:startup\"}"
           ",\"uuid\":" + q(id) + ",\"timestamp\":" + q(timestamp()) + "}";
  }

  std::string user_prompt_line() {
    const std::string id = uuid();
    return common("user", id) + ",\"message\":{\"role\":\"user\",\"content\":" +
           q(words(5 + static_cast<int>(rng_() % 120))) + "},\"uuid\":" + q(id) +
           ",\"timestamp\":" + q(timestamp()) + ",\"thinkingMetadata\":{\"level\":\"high\",\"disabled\":false}}";
  }

  // The id goes out through the argument so that the matching result line can repeat it. Its tail
  // is cut from a uuid and keeps three of the dashes.
  std::string tool_use_block(std::string& id) {
    id = "toolu_01" + uuid().substr(0, 22);
    std::string name, input;
    switch (rng_() % 5) {
      case 0:
        name = "Bash";
        input = "{\"command\":" + q("cd " + cwd_ + " && npm test -- --grep " + pick(kWords)) +
                ",\"description\":" + q(words(6)) + ",\"timeout\":120000}";
        break;
      case 1:
        name = "Read";
        input = "{\"file_path\":" + q(cwd_ + "/src/" + pick(kWords) + ".ts") + ",\"limit\":200,\"offset\":1}";
        break;
      case 2:
        name = "Edit";
        input = "{\"file_path\":" + q(cwd_ + "/src/" + pick(kWords) + ".ts") + ",\"old_string\":" +
                q(words(20 + static_cast<int>(rng_() % 80))) + ",\"new_string\":" +
                q(words(20 + static_cast<int>(rng_() % 80))) + ",\"replace_all\":false}";
        break;
      case 3:
        name = "Grep";
        // The pattern ends in a backslash and a parenthesis; q() doubles the backslash, so the\(
        // is written as the\\( in the JSON.
        input = "{\"pattern\":" + q(pick(kWords) + "\\(") + ",\"path\":" + q(cwd_) +
                ",\"output_mode\":\"content\",\"-n\":true}";
        break;
      default:
        name = "TodoWrite";
        input = "{\"todos\":[{\"content\":" + q(words(8)) + ",\"status\":\"in_progress\",\"activeForm\":" +
                q(words(6)) + "},{\"content\":" + q(words(8)) + ",\"status\":\"pending\",\"activeForm\":" +
                q(words(6)) + "}]}";
    }
    return "{\"type\":\"tool_use\",\"id\":" + q(id) + ",\"name\":" + q(name) + ",\"input\":" + input + "}";
  }

  // Without tools a text block is always added, so content is never empty; with tools text appears
  // about half the time, and tool_ids receives the ids in block order.
  std::string assistant_line(bool with_tools, std::vector<std::string>& tool_ids) {
    const std::string id = uuid();
    std::string content = "[";
    bool first = true;
    auto add = [&](const std::string& block) {
      if (!first) content += ',';
      first = false;
      content += block;
    };
    if (rng_() % 3 == 0) {
      add("{\"type\":\"thinking\",\"thinking\":" + q(words(30 + static_cast<int>(rng_() % 200))) +
          ",\"signature\":\"" + std::string(300 + rng_() % 400, 'E') + "\"}");
    }
    if (!with_tools || rng_() % 2 == 0) add("{\"type\":\"text\",\"text\":" + q(words(10 + static_cast<int>(rng_() % 150))) + "}");
    if (with_tools) {
      const int n = 1 + static_cast<int>(rng_() % 3 == 0);
      for (int i = 0; i < n; ++i) {
        std::string tid;
        add(tool_use_block(tid));
        tool_ids.push_back(tid);
      }
    }
    content += "]";
    const auto& model = pick(kModels);
    return common("assistant", id) + ",\"message\":{\"id\":\"msg_01" + uuid().substr(0, 20) +
           "\",\"type\":\"message\",\"role\":\"assistant\",\"model\":" + q(model) + ",\"content\":" + content +
           ",\"stop_reason\":" + (with_tools ? "\"tool_use\"" : "\"end_turn\"") +
           ",\"stop_sequence\":null,\"usage\":{\"input_tokens\":" + std::to_string(rng_() % 5000) +
           ",\"cache_creation_input_tokens\":" + std::to_string(rng_() % 20000) +
           ",\"cache_read_input_tokens\":" + std::to_string(rng_() % 200000) +
           ",\"cache_creation\":{\"ephemeral_5m_input_tokens\":0,\"ephemeral_1h_input_tokens\":0}"
           ",\"output_tokens\":" + std::to_string(rng_() % 4000) + ",\"service_tier\":\"standard\"}}"
           ",\"requestId\":\"req_011" + uuid().substr(0, 21) + "\",\"uuid\":" + q(id) +
           ",\"timestamp\":" + q(timestamp()) + "}";
  }

  std::string tool_output() {
    std::string out;
    const int lines = 1 + static_cast<int>(rng_() % 120);
    for (int i = 0; i < lines; ++i) {
      // words() may put newlines inside a numbered line, so the text can have more lines than
      // numbers.
      out += std::to_string(i + 1) + "\t" + words(3 + static_cast<int>(rng_() % 14)) + "\n";
    }
    return out;
  }

  // The same output is written twice, in the message content and in toolUseResult, so it is made
  // once and quoted for both. Content is a block array about one time in four and a bare string
  // otherwise, which gives readers both forms.
  std::string tool_result_line(const std::string& tool_id) {
    const std::string id = uuid();
    const std::string output = tool_output();
    const bool error = rng_() % 15 == 0;
    std::string content = rng_() % 4 == 0 ? "[{\"type\":\"text\",\"text\":" + q(output) + "}]" : q(output);
    return common("user", id) + ",\"message\":{\"role\":\"user\",\"content\":[{\"tool_use_id\":" + q(tool_id) +
           ",\"type\":\"tool_result\",\"content\":" + content + (error ? ",\"is_error\":true" : "") + "}]}" +
           ",\"uuid\":" + q(id) + ",\"timestamp\":" + q(timestamp()) +
           ",\"toolUseResult\":{\"stdout\":" + q(output) + ",\"stderr\":\"\",\"interrupted\":false,\"isImage\":false}}";
  }

  std::string system_line() {
    const std::string id = uuid();
    return common("system", id) + ",\"subtype\":\"informational\",\"message\":{\"content\":" +
           q("Conversation compacted: " + words(12)) + "},\"level\":\"info\",\"uuid\":" + q(id) +
           ",\"timestamp\":" + q(timestamp()) + "}";
  }

  std::string summary_line() {
    return "{\"type\":\"summary\",\"summary\":" + q(words(8)) + ",\"leafUuid\":" + q(parent_) + "}";
  }

  static void line(std::string& out, const std::string& l) {
    out += l;
    out += '\n';
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: " << argv[0] << " <output file> <size in MB> [seed]\n";
    return 2;
  }
  // Text that is not a number parses as 0; the loop then writes nothing and the file stays empty.
  const std::uint64_t target = std::strtoull(argv[2], nullptr, 10) * 1024 * 1024;
  const std::uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 42;
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  if (!out) {
    std::cerr << "cannot open " << argv[1] << "\n";
    return 1;
  }
  Generator gen(seed);
  std::uint64_t written = 0;
  std::string chunk;
  // Sessions are written whole, so the file passes the target by less than one session.
  while (written < target) {
    chunk.clear();
    gen.session(chunk);
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    written += chunk.size();
  }
  // A failed write leaves the stream in its error state, so this one check also covers the writes
  // in the loop.
  if (!out.flush()) {
    std::cerr << "write failed\n";
    return 1;
  }
  std::cout << "wrote " << written << " bytes to " << argv[1] << "\n";
  return 0;
}
