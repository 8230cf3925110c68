#include "tidewright/src/ingestion/backfill.hpp"

#include <chrono>
#include <type_traits>

#include <fmt/format.h>

#include <spdlog/spdlog.h>

#include "platform/fs/home.hpp"
#include "tidewright/src/config/paths.hpp"
#include "tidewright/src/ingestion/codex_reading.hpp"
#include "tidewright/src/ingestion/line_source.hpp"
#include "tidewright/src/ingestion/sources.hpp"
#include "tidewright/src/ingestion/stored_reading.hpp"
#include "tidewright/src/ingestion/transcript_context_restore.hpp"
#include "tidewright/src/parser/codex_files.hpp"
#include "tidewright/src/parser/codex_history_reader.hpp"
#include "tidewright/src/parser/debug_log_reader.hpp"
#include "tidewright/src/parser/file_edit_reader.hpp"
#include "tidewright/src/parser/file_inputs.hpp"
#include "tidewright/src/parser/history_reader.hpp"
#include "tidewright/src/parser/ondemand_json.hpp"
#include "tidewright/src/parser/plan_reader.hpp"
#include "tidewright/src/parser/subagent_reader.hpp"
#include "tidewright/src/parser/task_reader.hpp"
#include "tidewright/src/parser/telemetry_reader.hpp"
#include "tidewright/src/parser/todo_reader.hpp"
#include "tidewright/src/parser/transcript_reader.hpp"
#include "tidewright/src/parser/usage_cache_readers.hpp"

namespace tw {

namespace fs = std::filesystem;

namespace {
// A line source is read and its records handed on this many lines at a time: a file that only ever
// grows (the prompt histories, a long transcript) must not have all its records in memory at once.
constexpr std::uint64_t kSliceLines = 1000;
}  // namespace

Backfiller::Backfiller(const Config& config, SharedSender sender, bool persist_state, plat::FinalLine final_line)
    : claude_root_(config.watcher.claude_dir),
      codex_root_(canonical_or_given(config.watcher.codex_dir)),
      state_path_(state_file_path()),
      user_id_(config.user.user_id),
      persist_state_(persist_state),
      final_line_(final_line),
      buffers_(std::move(sender), config.collector.batch_size, config.collector.flush_interval_ms),
      state_(BackfillState::load(state_path_).value_or(BackfillState{})) {}

// One run's working values and the reading of each kind of source.
struct Backfiller::Run {
  Backfiller& b;
  bool force;
  BackfillStats stats;
  bool push_failed = false;  // a batch of the current topic failed to send
  std::vector<SessionRecord> line_records;  // one slice's new records, kept for its capacity

  std::uint64_t stored(std::string_view topic, const std::string& key) const {
    return force ? 0 : b.state_.file_offset(std::string(topic), key);
  }

  void pend(std::string_view topic, const std::string& key, std::uint64_t offset,
            std::optional<FileMark> mark = std::nullopt) {
    b.pending_offsets_[{std::string(topic), key}] = {offset, std::move(mark)};
  }

  // The stored mark of a line file, none in a forced run (which reads from the start anyway).
  const FileMark* known(std::string_view topic, const std::string& key) const {
    return force ? nullptr : b.state_.file_mark(std::string(topic), key);
  }

  // Hands every record to the buffers and empties the list, keeping its capacity.
  asio::awaitable<void> push_all(std::vector<SessionRecord>& records, const std::string& label) {
    if (b.buffers_.sender()->stalled()) {
      // Nothing goes through any more: the topic is reported once, after its close.
      push_failed = true;
      records.clear();
      co_return;
    }
    for (auto& r : records) {
      if (auto full = b.buffers_.append(std::move(r))) {
        auto st = co_await b.buffers_.flush_topic(std::string(*full));
        if (!st) {
          push_failed = true;
          stats.errors.emplace_back(label, st.error().message());
        }
      }
    }
    records.clear();
  }

  // The file `key` now has another device and inode than its marks say (it is the same file): they
  // say so from now on.
  void take_identity(const std::string& key, const std::optional<std::pair<std::uint64_t, std::uint64_t>>& identity) {
    if (!identity) return;
    b.state_.set_file_identity(key, identity->first, identity->second);
    b.identities_.note_file(b.state_, key);
  }

  // After a line source was read: its records pushed and its new offset pending, or the error kept.
  asio::awaitable<void> take_lines(std::string_view topic, const std::string& key, plat::Result<LineRead>& read,
                                   std::vector<SessionRecord>& records) {
    if (!read) {
      stats.errors.emplace_back(key, read.error().message());
      co_return;
    }
    if (read->restarted) spdlog::info("{} {}; reading it from the start", key, *read->restarted);
    take_identity(key, read->new_identity);
    if (!read->read) co_return;
    stats.bytes += read->end - read->start;
    co_await push_all(records, key);
    pend(topic, key, read->end, std::move(read->mark));
  }

  // A line file read a slice at a time from its stored offset: `read_slice(from, mark, records)` reads
  // one slice into `records`. Only the first slice is checked against the stored mark; later ones
  // follow what this run has just read.
  template <typename ReadSlice>
  asio::awaitable<void> slices(std::string_view topic, std::string key, ReadSlice read_slice) {
    std::vector<SessionRecord>& records = line_records;
    const FileMark* mark = known(topic, key);
    for (std::uint64_t from = stored(topic, key);; mark = nullptr) {
      records.clear();
      auto read = read_slice(from, mark, records);
      co_await take_lines(topic, key, read, records);
      if (!read || !read->more) break;
      from = read->end;
    }
  }

  // A line source: every new complete line, trimmed, to `parse` (which returns zero or more records).
  template <typename Parse>
  asio::awaitable<void> lines(std::string_view topic, const fs::path& path, Parse parse) {
    // Named before the co_await: g++ 12 mishandles some temporaries made inside one.
    const std::string key = file_key(path);
    adopt_if_moved(path, key);  // a gone file come back
    const auto read_slice = [&](std::uint64_t from, const FileMark* mark, std::vector<SessionRecord>& records) {
      return read_new_lines(
          path, from,
          [&](std::string_view line, std::uint64_t at) {
            const std::string_view text = trim_line(line);
            if (text.empty()) return;
            if constexpr (std::is_invocable_v<Parse&, std::string_view,
                                              std::vector<SessionRecord>&, std::uint64_t>) {
              parse(text, records, at);
            } else {
              parse(text, records);
            }
          },
          mark, kSliceLines, b.final_line_);
    };
    co_await slices(topic, key, read_slice);
  }

  // A whole-file source read once (again only when its stored size is 0, or in a forced run).
  template <typename Parse>
  asio::awaitable<void> whole_file(std::string_view topic, const fs::path& path, Parse parse) {
    const std::string key = file_key(path);
    if (stored(topic, key) != 0) co_return;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    const std::uint64_t bytes = ec ? 0 : size;
    auto records = parse(path);
    stats.bytes += bytes;
    const bool any = !records.empty();
    co_await push_all(records, key);
    if (topic != "claude.file_edits" || any) pend(topic, key, bytes);
  }

  // A source of JSON lines read where they lie: every new complete line, trimmed, to
  // `parse(text, records, at)`, which returns false, having done nothing, for a line it could not read
  // as JSON; every line that is not UTF-8 is among those, and the reading reports it.
  template <typename Parse>
  asio::awaitable<void> json_lines(std::string_view topic, const fs::path& path, Parse parse) {
    const std::string key = file_key(path);
    const auto read_slice = [&](std::uint64_t from, const FileMark* mark, std::vector<SessionRecord>& records) {
      return read_new_json_lines(
          path, from,
          [&](simdjson::padded_string_view line, std::uint64_t at) {
            const std::string_view text = trim_line(line);
            if (text.empty()) return true;
            return parse(ondemand_json::padded_part(line, text), records, at);
          },
          mark, kSliceLines, b.final_line_);
    };
    co_await slices(topic, key, read_slice);
  }

  // A file without an entry of its own that is a tracked file moved here, or a gone file come back,
  // takes that file's entries over, and is read on from where that file was. The key it took them
  // from, if any.
  std::optional<std::string> adopt_if_moved(const fs::path& path, const std::string& key) {
    if (force || b.state_.tracks(key)) return std::nullopt;
    auto from = b.identities_.find_moved(b.state_, path);
    if (!from) return std::nullopt;
    log_adoption(*from, key, b.state_);
    b.state_.move_file(*from, key);
    b.identities_.erase(*from);
    b.identities_.note_file(b.state_, key);
    return from;
  }

  // Offers every listed path to `adopt_if_moved` before any file is read.
  void adopt_moves(const std::vector<fs::path>& paths) {
    adopt_moved_files(paths, [&](const fs::path& path) { return adopt_if_moved(path, file_key(path)); });
  }

  // Entries of the topic's files that are gone are kept as gone files, once the walk has matched those
  // that moved and the topic's offsets are stored.
  void drop_gone(std::string_view topic) {
    std::vector<std::string> gone;
    const auto collect = [&](std::string_view t) {
      auto it = b.state_.topics.find(std::string(t));
      if (it == b.state_.topics.end()) return;
      for (const auto& [key, offset] : it->second.file_offsets) {
        if (is_gone(key)) gone.push_back(key);
      }
    };
    collect(topic);
    if (topic == "claude.conversations") collect(kSubagentOffsetTopic);
    if (topic == "codex.sessions") {
      for (const auto& [key, resume] : b.state_.codex_files) {
        if (is_gone(key)) gone.push_back(key);
      }
    }
    const std::int64_t now = seconds_since_epoch();
    for (const auto& key : gone) {
      for (const auto& id : b.state_.set_file_gone(key, now)) b.identities_.erase(id);
      b.identities_.note_gone(b.state_, key);
    }
  }

  asio::awaitable<void> transcripts() {
    const auto paths = glob_files(b.claude_root_ / "projects", "*.jsonl", true);
    adopt_moves(paths);
    for (const auto& path : paths) {
      if (is_subagent_path(path)) {
        co_await subagent_transcript(path);
        continue;
      }
      TranscriptContext context(file_stem_or_unknown(path), project_path_from_session_path(path), b.user_id_);
      bool first = true;
      co_await json_lines("claude.conversations", path,
                          [&](simdjson::padded_string_view text, std::vector<SessionRecord>& out, std::uint64_t at) {
                            if (first) {
                              // Only a line that is UTF-8 counts as the first one read.
                              if (!simdjson::validate_utf8(text.data(), text.size())) return false;
                              // Resuming mid-file: the earlier lines tell the context what it has not seen.
                              if (at > 0) restore_transcript_context(path, at, context);
                              first = false;
                            }
                            return parse_session_line(text, context, out);
                          });
    }
  }

  // Read line by line from where the reading of its lines stopped, a watcher's or an earlier
  // backfill's, a slice at a time: each line's records are sent once, as they come. The summary of the
  // run covers every line and is sent again whenever the transcript has gained lines since the last one.
  asio::awaitable<void> subagent_transcript(const fs::path& path) {
    const std::string key = file_key(path);
    const StoredReading from = force ? StoredReading{} : transcript_reading(b.state_, path, key);
    SubagentRun agent(path, subagent_parent_session_id(path), b.user_id_);
    std::vector<SessionRecord>& records = line_records;
    bool earlier_counted = false;
    // The lines before `end`, whose records went out before, still count into the summary.
    const auto count_earlier = [&](std::uint64_t end) {
      earlier_counted = true;
      if (end == 0) return;
      auto st = read_lines_before(path, end, [&](std::string_view line) {
        const std::string_view text = trim_line(line);
        if (!text.empty()) agent.count_line(text);
      });
      if (!st) spdlog::debug("Could not read the earlier lines of {}: {}", key, st.error().message());
    };
    std::optional<std::uint64_t> first_start;
    std::uint64_t end = from.offset;
    std::optional<FileMark> end_mark;
    for (const FileMark* known = from.mark;;) {
      records.clear();
      auto read = read_new_lines(
          path, end,
          [&](std::string_view line, std::uint64_t at) {
            if (!earlier_counted) count_earlier(at);
            const std::string_view text = trim_line(line);
            if (!text.empty()) agent.add_line(text, records);
          },
          known, kSliceLines, b.final_line_);
      if (!read) {
        stats.errors.emplace_back(key, read.error().message());
        co_return;
      }
      if (read->restarted) spdlog::info("{} {}; reading it from the start", key, *read->restarted);
      take_identity(key, read->new_identity);
      if (!first_start) first_start = read->start;
      known = nullptr;
      end = read->end;
      if (read->mark) end_mark = std::move(read->mark);
      if (!read->more) break;
      co_await push_all(records, "write");
    }
    const bool summary_due = end > *first_start || end > stored(kSubagentOffsetTopic, key);
    if (!summary_due) co_return;
    if (!earlier_counted) count_earlier(*first_start);
    agent.finish(records);
    stats.bytes += end - *first_start;
    co_await push_all(records, "write");
    // Both readings move: the lines' (which the watcher goes on from) and the summary's.
    pend("claude.conversations", key, end, end_mark);
    pend(kSubagentOffsetTopic, key, end, std::move(end_mark));
  }

  asio::awaitable<void> codex_sessions() {
    const auto paths = codex_rollout_files(b.codex_root_);
    adopt_moves(paths);
    for (const auto& path : paths) {
      const std::string key = file_key(path);
      const std::string session_id = codex_session_id_from_path(path);
      auto size = codex_file_size(path);
      if (!size) {
        stats.errors.emplace_back(key, size.error().message());
        continue;
      }
      std::optional<CodexSessionParser> parser;
      std::uint64_t start = 0;
      auto resume = b.state_.codex_files.find(key);
      // A file smaller than its resume point was replaced: it is read again from its start.
      if (!force && resume != b.state_.codex_files.end() && resume->second.safe_offset <= *size) {
        parser = CodexSessionParser::resume(session_id, b.user_id_, resume->second);
        start = resume->second.safe_offset;
      } else {
        parser.emplace(session_id, b.user_id_);
      }
      // A file resumed at its stored point is first checked against the mark stored with it.
      const FileMark* mark = start > 0 ? known("codex.sessions", key) : nullptr;
      if (start >= *size && mark == nullptr) continue;
      auto read = read_codex_file(path, start, *parser, mark, b.final_line_);
      if (read && read->restarted) {
        spdlog::info("{} {}; reading it from the start", key, *read->restarted);
        parser.emplace(session_id, b.user_id_);
        read = read_codex_file(path, 0, *parser, nullptr, b.final_line_);
      }
      if (!read) {
        stats.errors.emplace_back(key, read.error().message());
        continue;
      }
      take_identity(key, read->new_identity);
      stats.bytes += read->lines.end_offset - read->start;
      co_await push_all(read->lines.records, key);
      if (read->lines.snapshot) {
        pend("codex.sessions", key, read->lines.safe_offset, std::move(read->mark));
        b.pending_codex_states_[key] = std::move(*read->lines.snapshot);
      }
    }
  }

  asio::awaitable<void> topic(std::string_view name) {
    const fs::path& claude = b.claude_root_;
    const std::string& user = b.user_id_;
    if (name == "claude.conversations") {
      co_await transcripts();
    } else if (name == "claude.debug_logs") {
      for (const auto& path : glob_files(claude / "debug", "*.txt", false)) {
        const std::string session = file_stem_or_unknown(path);
        co_await lines(name, path, [&](std::string_view text, std::vector<SessionRecord>& out) {
          if (auto r = parse_debug_log(text, session, user)) out.emplace_back(std::move(*r));
        });
      }
    } else if (name == "claude.telemetry") {
      for (const auto& path : glob_files(claude / "telemetry", "*.json", false)) {
        co_await lines(name, path, [&](std::string_view text, std::vector<SessionRecord>& out) {
          if (auto r = parse_telemetry_event(text, user)) out.emplace_back(std::move(*r));
        });
      }
    } else if (name == "claude.file_edits") {
      for (const auto& path : list_file_history(claude / "file-history")) {
        const std::string session = folder_name_or_unknown(path);
        co_await whole_file(name, path, [&](const fs::path& p) {
          std::vector<SessionRecord> out;
          if (auto r = parse_file_edit(p, session, user)) out.emplace_back(std::move(*r));
          return out;
        });
      }
    } else if (name == "claude.tasks") {
      auto tasks = [&](auto parse) {
        return [&, parse](const fs::path& p) {
          std::vector<SessionRecord> out;
          for (auto& t : parse(p, user)) out.emplace_back(std::move(t));
          return out;
        };
      };
      for (const auto& path : glob_files(claude / "tasks", "*.json", true)) {
        co_await whole_file(name, path, tasks(parse_task_file));
      }
      for (const auto& path : glob_files(claude / "todos", "*.json", false)) {
        co_await whole_file(name, path, tasks(parse_todo_file));
      }
      for (const auto& path : glob_files(claude / "plans", "*.md", false)) {
        co_await whole_file(name, path, tasks(parse_plan_file));
      }
    } else if (name == "claude.costs" || name == "claude.activity") {
      const bool costs = name == "claude.costs";
      const fs::path path = claude / (costs ? "readout-cost-cache.json" : "stats-cache.json");
      std::error_code ec;
      if (!fs::exists(path, ec)) co_return;
      co_await whole_file(name, path, [&](const fs::path& p) {
        std::vector<SessionRecord> out;
        if (costs) {
          for (auto& r : parse_cost_cache(p, user)) out.emplace_back(std::move(r));
        } else {
          for (auto& r : parse_stats_cache(p, user)) out.emplace_back(std::move(r));
        }
        return out;
      });
    } else if (name == "claude.prompts" || name == "codex.prompts") {
      const bool codex = name == "codex.prompts";
      const fs::path path = (codex ? b.codex_root_ : claude) / "history.jsonl";
      std::error_code ec;
      if (!fs::exists(path, ec)) co_return;
      co_await lines(name, path, [&](std::string_view text, std::vector<SessionRecord>& out) {
        auto r = codex ? parse_codex_history_line(text, user) : parse_history_line(text, user);
        if (r) out.emplace_back(std::move(*r));
      });
    } else if (name == "codex.sessions") {
      co_await codex_sessions();
    }
  }

  // What the sink had taken when a topic's reading began.
  struct Sent {
    std::uint64_t records = 0;
    std::uint64_t batches = 0;
    std::size_t lost = 0;
  };
  Sent sent_so_far() const {
    return {b.buffers_.records_sent(), b.buffers_.batches_sent(), b.buffers_.ledger().lost()};
  }

  // Sends the rest of what the topic's reading pushed since `before` and waits for the server to
  // confirm it: true when every record of the topic was delivered, so its offsets may be stored.
  asio::awaitable<bool> deliver(std::string_view topic, Sent before) {
    const DeliveryLedger& ledger = b.buffers_.ledger();
    auto flushed = co_await b.buffers_.flush_all();
    if (!flushed) {
      stats.errors.emplace_back(std::string(topic), "flush failed: " + flushed.error().message());
      stats.undelivered_topics.emplace_back(topic);
      co_return false;
    }
    // The topic's offsets may be stored only once the server has confirmed every batch of it.
    co_await b.buffers_.sender()->close();
    const std::size_t lost = ledger.lost() - before.lost;
    const std::size_t unsettled = ledger.in_flight();
    if (lost > 0 || unsettled > 0) {
      stats.errors.emplace_back(
          std::string(topic), fmt::format("{} batch(es) of {} were not confirmed by the server; its offsets are kept",
                                          lost + unsettled, topic));
      stats.undelivered_topics.emplace_back(topic);
      co_return false;
    }
    if (push_failed) {
      // Some records of this topic never reached the sink: keep the old offsets so that the files are
      // read again next time rather than skipped.
      stats.undelivered_topics.emplace_back(topic);
      co_return false;
    }
    stats.records += b.buffers_.records_sent() - before.records;
    stats.batches += b.buffers_.batches_sent() - before.batches;
    co_return true;
  }

  // Stores the confirmed offsets of `topic` (and, after conversations, of the subagent transcripts).
  void merge_file_offsets(std::string_view topic) {
    auto take = [&](std::string_view t) {
      for (auto it = b.pending_offsets_.begin(); it != b.pending_offsets_.end();) {
        if (it->first.first == t) {
          const auto& pending = it->second;
          b.state_.set_file_offset(it->first.first, it->first.second, pending.offset,
                                   pending.mark ? &*pending.mark : nullptr);
          it = b.pending_offsets_.erase(it);
        } else {
          ++it;
        }
      }
    };
    take(topic);
    if (topic == "claude.conversations") take(kSubagentOffsetTopic);
    if (topic == "codex.sessions") {
      for (auto& [key, s] : b.pending_codex_states_) b.state_.set_codex_file(key, std::move(s));
      b.pending_codex_states_.clear();
    }
  }

  void drop_pending(std::string_view topic) {
    std::erase_if(b.pending_offsets_, [&](const auto& e) {
      return e.first.first == topic || (topic == "claude.conversations" && e.first.first == kSubagentOffsetTopic);
    });
    if (topic == "codex.sessions") b.pending_codex_states_.clear();
  }
};

asio::awaitable<plat::Result<BackfillStats>> run_backfill(Backfiller& b, std::optional<std::string> filter,
                                                          bool force) {
  std::optional<StateLock> lock;
  if (b.persist_state_) {
    auto acquired = open_state_lock(b.state_path_);
    if (!acquired) co_return plat::fail(acquired.error().context("Failed to acquire state lock: " + acquired.error().message()));
    if (!acquired->has_value()) co_return plat::fail(plat::Error(kStateLockHeldMessage, plat::ErrorKind::Lock));
    lock = std::move(**acquired);
    auto loaded = load_state_for_writer(b.state_path_);
    if (loaded.moved_to) {
      spdlog::warn("Could not read {} ({}); kept it as {} and starting from empty offsets",
                   plat::path_text(b.state_path_), loaded.error->message(), plat::path_text(*loaded.moved_to));
    }
    b.state_ = std::move(loaded.state);
  } else {
    b.state_ = BackfillState::load(b.state_path_).value_or(BackfillState{});
  }
  b.identities_ = FileIdentityIndex(b.state_);
  b.pending_offsets_.clear();
  b.pending_codex_states_.clear();

  const auto started = std::chrono::steady_clock::now();
  spdlog::info("Starting backfill from {} (force={})", plat::path_text(b.claude_root_), force ? "true" : "false");

  const std::string preflight_topic = filter ? table_topic_for(*filter) : "claude.conversations";
  if (auto st = co_await b.buffers_.sender()->preflight(preflight_topic); !st) {
    co_return plat::fail(plat::Error("Preflight check failed for '" + preflight_topic + "': " + st.error().message() +
                                     ". Run 'tidewright setup' or check server connectivity."));
  }

  Backfiller::Run run{b, force, {}};
  for (std::string_view topic : BACKFILL_TOPICS) {
    if (filter && *filter != topic) continue;
    run.stats.topics.emplace_back(topic);
    run.push_failed = false;
    if (b.buffers_.sender()->stalled()) {
      // The server stopped taking data for an earlier topic: waiting on it again for every later
      // topic would only make the run longer. They stay as they are for the next run.
      run.stats.errors.emplace_back(std::string(topic),
                                    fmt::format("{} was not sent: the server stopped taking data", topic));
      run.stats.undelivered_topics.emplace_back(topic);
      continue;
    }
    const auto before = run.sent_so_far();
    co_await run.topic(topic);
    const bool delivered = co_await run.deliver(topic, before);
    if (delivered) {
      run.merge_file_offsets(topic);
    } else {
      run.drop_pending(topic);
    }
    run.drop_gone(topic);
    if (!delivered) continue;
    if (b.persist_state_) {
      run.stats.unsaved_topics.emplace_back(topic);
      for (const auto& id : b.state_.expire_gone_files(seconds_since_epoch())) b.identities_.erase(id);
      if (auto st = b.state_.save(b.state_path_); !st) {
        spdlog::warn("Failed to save state after {}: {}", topic, st.error().message());
        run.stats.state_not_saved = st.error().message();
      } else {
        // This save also stored the offsets of every topic whose own save failed.
        run.stats.state_not_saved.reset();
        run.stats.unsaved_topics.clear();
      }
    }
  }

  if (auto st = co_await b.buffers_.flush_all(); !st) {
    run.stats.errors.emplace_back("close", st.error().message());
  } else {
    co_await b.buffers_.sender()->close();
  }

  run.stats.elapsed_secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (run.stats.failed()) {
    spdlog::warn("Backfill incomplete: {} records in {} batches, {:.2f}s; {} topic(s) to send again{}",
                 run.stats.records, run.stats.batches, run.stats.elapsed_secs, run.stats.undelivered_topics.size(),
                 run.stats.state_not_saved ? ", state not saved" : "");
  } else {
    spdlog::info("Backfill complete: {} records in {} batches, {:.2f}s", run.stats.records, run.stats.batches,
                 run.stats.elapsed_secs);
  }
  co_return std::move(run.stats);
}

}  // namespace tw
