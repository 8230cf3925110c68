// Throughput of the session pipeline on one core: parsing transcript lines into records (next to
// simdjson merely parsing the same lines), turning records into IPC bytes per table, and a whole
// backfill through a sink that drops every batch. Run:  pipeline_bench [MB] [work dir]

#include <simdjson.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <algorithm>
#include <thread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include "bench/pipeline/corpus_generator.hpp"
#include "platform/arrow/ipc_stream.hpp"
#include "duckdb.hpp"
#include "tidewright/src/ingestion/backfill.hpp"
#include "tidewright/src/ingestion/consumer.hpp"
#include "tidewright/src/ingestion/watcher.hpp"
#include "tidewright/src/parser/transcript_reader.hpp"
#include "tidewright/src/tables/record_batch_dispatch.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::vector<std::string> read_lines(const fs::path& projects) {
  std::vector<std::string> lines;
  for (const auto& e : fs::recursive_directory_iterator(projects)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  }
  return lines;
}

// Visits every value, so that simdjson's on-demand parser really reads the whole line.
std::size_t walk(simdjson::ondemand::value v) {
  std::size_t n = 1;
  switch (v.type()) {
    case simdjson::ondemand::json_type::object:
      for (auto field : v.get_object()) n += walk(field.value());
      break;
    case simdjson::ondemand::json_type::array:
      for (auto item : v.get_array()) n += walk(item.value());
      break;
    case simdjson::ondemand::json_type::string: n += v.get_string().value().size() > 0; break;
    default: (void)v.raw_json_token(); break;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
  const fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "tw-pipeline-bench";
  const fs::path home = work / "home";
  const fs::path projects = home / ".claude" / "projects";
  // Lines appended by an earlier run's latency step would be read by the backfill, and the same lines
  // appended again would then be dropped as seen: the step would wait for ever.
  fs::remove_all(projects / "-live");
  if (!fs::exists(projects)) {
    std::printf("generating %llu MB of transcripts in %s\n", static_cast<unsigned long long>(mb), projects.c_str());
    bench::CorpusGenerator().write(projects, mb << 20);
  }
  auto lines = read_lines(projects);
  std::uint64_t bytes = 0;
  for (const auto& l : lines) bytes += l.size() + 1;
  const double data_mb = static_cast<double>(bytes) / 1048576.0;
  std::printf("corpus: %zu lines, %.1f MB\n", lines.size(), data_mb);

  // 1. simdjson alone: the ceiling for any parser of these lines.
  {
    simdjson::ondemand::parser parser;
    std::size_t values = 0;
    const auto t = Clock::now();
    for (const auto& l : lines) {
      simdjson::padded_string padded(l);
      auto doc = parser.iterate(padded);
      values += walk(doc.get_value().value());
    }
    const double s = seconds_since(t);
    std::printf("simdjson parse only      : %8.1f MB/s (%zu values)\n", data_mb / s, values);
  }

  // 2. Transcript lines into records (records are dropped as they come, as a sink would; the first
  // 200,000 are kept for the next step).
  std::vector<tw::SessionRecord> records;
  {
    tw::TranscriptContext ctx("s", "/work/app", "bench");
    std::size_t count = 0;
    const auto t = Clock::now();
    for (const auto& l : lines) {
      auto out = tw::parse_session_line(l, ctx);
      count += out.size();
      if (records.size() < 200000) {
        for (auto& r : out) records.push_back(std::move(r));
      }
    }
    const double s = seconds_since(t);
    std::printf("transcript reader        : %8.1f MB/s, %10.0f records/s (%zu records)\n", data_mb / s,
                static_cast<double>(count) / s, count);
  }

  // 3. Records into IPC bytes, per table and overall, in batches of 1000.
  {
    std::map<std::string, std::vector<tw::SessionRecord>> by_topic;
    for (const auto& r : records) by_topic[std::string(tw::topic_of(r))].push_back(r);
    double total_s = 0;
    std::size_t total_n = 0;
    for (const auto& [topic, recs] : by_topic) {
      std::size_t ipc_bytes = 0;
      const auto t = Clock::now();
      for (std::size_t i = 0; i < recs.size(); i += 1000) {
        std::span<const tw::SessionRecord> part(recs.data() + i, std::min<std::size_t>(1000, recs.size() - i));
        auto batch = tw::build_record_batch(topic, part);
        auto ipc = plat::arrow::write_ipc_stream((*batch)->schema(), {*batch});
        ipc_bytes += ipc->size();
      }
      const double s = seconds_since(t);
      total_s += s;
      total_n += recs.size();
      std::printf("records -> IPC %-22s: %10.0f records/s (%.1f MB of IPC)\n", topic.c_str(),
                  static_cast<double>(recs.size()) / s, static_cast<double>(ipc_bytes) / 1048576.0);
    }
    std::printf("records -> IPC overall               : %10.0f records/s\n", static_cast<double>(total_n) / total_s);
  }

  // 4. A whole forced backfill through a sink that drops every batch. It reads the files itself: the
  // lines and records held above (more than the corpus) are let go first, so that it runs in a heap
  // like the agent's own rather than above a gigabyte of other strings.
  std::vector<std::string>().swap(lines);
  std::vector<tw::SessionRecord>().swap(records);
  {
    ::setenv("HOME", home.c_str(), 1);
    tw::Config config = tw::Config::defaults();
    config.watcher.claude_dir = (home / ".claude").string();
    config.watcher.codex_dir = (home / ".codex").string();
    asio::io_context io;
    plat::Result<tw::BackfillStats> stats = plat::fail("not run");
    const auto t = Clock::now();
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      tw::Backfiller b(config, std::make_shared<tw::DryRunSender>(), false);
      stats = co_await tw::run_backfill(b, std::nullopt, true);
    }, asio::detached);
    io.run();
    const double s = seconds_since(t);
    if (!stats) {
      std::printf("backfill failed: %s\n", stats.error().message().c_str());
      return 1;
    }
    const double backfill_mbs = static_cast<double>(stats->bytes) / 1048576.0 / s;
    std::printf("backfill (dropping sink) : %8.1f MB/s, %10.0f records/s\n", backfill_mbs,
                static_cast<double>(stats->records) / s);

    // The same files through the database engine's JSON reader.
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);
    const auto t2 = Clock::now();
    auto result = con.Query("SELECT count(*) FROM read_json('" + projects.string() +
                            "/**/*.jsonl', format='newline_delimited', union_by_name=true)");
    const double s2 = seconds_since(t2);
    if (result->HasError()) {
      std::printf("database engine: %s\n", result->GetError().c_str());
    } else {
      const double engine_mbs = data_mb / s2;
      std::printf("database engine read_json: %8.1f MB/s (%s rows); backfill/engine = %.2f\n", engine_mbs,
                  result->GetValue(0, 0).ToString().c_str(), backfill_mbs / engine_mbs);
    }
    // The floor: the engine merely splitting the same files into lines, one JSON object text each.
    const auto t3 = Clock::now();
    auto objects = con.Query("SELECT count(*) FROM read_ndjson_objects('" + projects.string() + "/**/*.jsonl')");
    const double s3 = seconds_since(t3);
    if (objects->HasError()) {
      std::printf("database engine: %s\n", objects->GetError().c_str());
    } else {
      const double floor_mbs = data_mb / s3;
      std::printf("read_ndjson_objects floor: %8.1f MB/s (%s lines); floor/backfill = %.2f\n", floor_mbs,
                  objects->GetValue(0, 0).ToString().c_str(), floor_mbs / backfill_mbs);
    }
  }

  // 5. Latency from an appended line to its record reaching the sink, through the watcher.
  {
    tw::Config config = tw::Config::defaults();
    config.watcher.claude_dir = (home / ".claude").string();
    config.watcher.codex_dir = (home / ".codex").string();
    auto watcher = std::make_shared<tw::FileWatcher>(config, false);
    auto paths = std::make_shared<tw::PathQueue>(tw::kPathQueueCapacity);
    auto channel = std::make_shared<tw::RecordChannel>(tw::kRecordChannelCapacity);
    auto ledger = std::make_shared<tw::DeliveryLedger>();
    struct Timing : tw::BatchSender {
      std::atomic<long long> arrived_ns{0};
      asio::awaitable<plat::Status> send_batch(std::string, plat::arrow::RecordBatchPtr) override {
        arrived_ns = Clock::now().time_since_epoch().count();
        co_return plat::Status{};
      }
    };
    auto sink = std::make_shared<Timing>();
    asio::io_context io;
    asio::co_spawn(asio::make_strand(io), [&]() -> asio::awaitable<void> { (void)co_await watcher->run(paths, channel, ledger); }, asio::detached);
    asio::co_spawn(asio::make_strand(io), tw::run_consumer(sink, config.collector.batch_size, config.collector.flush_interval_ms, channel, ledger), asio::detached);
    std::thread runner([&] { io.run(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const fs::path live = projects / "-live" / "live.jsonl";
    fs::create_directories(live.parent_path());
    std::vector<double> latencies;
    bench::CorpusGenerator gen(7);
    for (int i = 0; i < 10; ++i) {
      const std::string lines = gen.turn_lines(9999, i);
      const auto before = sink->arrived_ns.load();
      const auto t = Clock::now();
      {
        std::ofstream out(live, std::ios::app | std::ios::binary);
        out << lines;
      }
      while (sink->arrived_ns.load() == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      latencies.push_back(seconds_since(t) * 1000.0);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    paths->close();
    channel->close();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    io.stop();
    runner.join();
    std::sort(latencies.begin(), latencies.end());
    std::printf("append -> sink latency   : median %.0f ms, max %.0f ms (flush interval %llu ms)\n",
                latencies[latencies.size() / 2], latencies.back(),
                static_cast<unsigned long long>(config.collector.flush_interval_ms));
  }
  return 0;
}
