// Streams conversation records from TopicBuffers through the Flight writer to the Node Flight test
// server (TLS, loopback) and reports rows per second end to end, and the CPU time each side spent.
//
// Usage: flight_bench [--rows N] [--batch-size N] [--node [--decode]] [--no-pin] [--dry-run]
//   --node     the Node test server receives (default: the C++ counting sink, which only counts rows)
//   --decode   with --node: the server decodes every batch with apache-arrow (default: it counts rows)
//   --no-pin   do not pin the agent's threads to one CPU core
//   --dry-run  build the batches and drop them (the agent's cost without Flight, for comparison)

#include <sched.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "tidewright/src/ingestion/flight/tests/flight_test_server.hpp"
#include "tidewright/src/ingestion/flight/writer.hpp"
#include "tidewright/src/ingestion/topic_buffers.hpp"
#include "tidewright/src/tables/record_batch_dispatch.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Conversation messages as they look in real sessions: prose, code, paths, a few hundred bytes to
// a few kilobytes, some non-ASCII.
std::vector<tw::SessionRecord> make_conversations(std::size_t count) {
  static const char* kWords[] = {
      "the",
      "function",
      "returns",
      "an",
      "error",
      "when",
      "file",
      "is",
      "missing",
      "let's",
      "refactor",
      "parser",
      "so",
      "that",
      "tests",
      "pass",
      "I",
      "updated",
      "src/ingestion/topic_buffers.cpp",
      "and",
      "added",
      "a",
      "check",
      "for",
      "empty",
      "batches",
      "café",
      "naïve",
      "—",
      "über",
      "std::vector<std::string>",
      "config.toml",
      "cargo",
      "build",
      "failed",
      "with",
      "exit",
      "status",
      "1",
      "retry",
      "after",
      "fixing",
      "imports",
      "✓",
  };
  std::mt19937 random(42);
  std::uniform_int_distribution<int> word(0, static_cast<int>(std::size(kWords)) - 1);
  // Message lengths in words: short acknowledgements and tool chatter, medium explanations, and
  // a tail of long answers with code (about 40 / 45 / 15 per cent).
  std::uniform_int_distribution<int> share(0, 99);
  std::uniform_int_distribution<int> short_length(1, 20);
  std::uniform_int_distribution<int> medium_length(20, 150);
  std::uniform_int_distribution<int> long_length(150, 600);
  std::vector<tw::SessionRecord> records;
  records.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    tw::SessionRecord::Conversation c;
    c.session_id = "0b7c6a1e-5d2f-4c3b-9a8e-" + std::to_string(100000000000 + i / 50);
    c.message_uuid = "6f1d2c3b-4a59-4e8f-b7a6-" + std::to_string(200000000000 + i);
    c.parent_uuid = "6f1d2c3b-4a59-4e8f-b7a6-" + std::to_string(200000000000 + i - 1);
    c.ts = plat::UtcTime{1'700'000'000 + static_cast<std::int64_t>(i), 123'456'000};
    c.msg_type = i % 2 == 0 ? "user" : "assistant";
    c.role = c.msg_type;
    c.model = "claude-sonnet-4-5";
    std::string text;
    const int kind = share(random);
    const int words = kind < 40 ? short_length(random) : kind < 85 ? medium_length(random) : long_length(random);
    for (int w = 0; w < words; ++w) {
      text += kWords[word(random)];
      text += w % 17 == 16 ? ".\n" : " ";
    }
    c.content_text = std::move(text);
    c.content_types = "text";
    c.stop_reason = i % 2 == 0 ? std::optional<std::string>() : std::optional<std::string>("end_turn");
    c.is_sidechain = false;
    c.user_type = "external";
    c.cc_version = "2.0.14";
    c.input_tokens = 1200 + static_cast<std::int64_t>(i % 900);
    c.output_tokens = 300 + static_cast<std::int64_t>(i % 200);
    c.service_tier = "standard";
    c.project_path = "/home/dev/projects/tidewright";
    c.git_branch = "main";
    c.request_id = "req_011CU" + std::to_string(i);
    c.user_id = "dev@example.com";
    c.agent_source = "claude";
    records.emplace_back(std::move(c));
  }
  return records;
}

struct CpuTimes {
  double user = 0;
  double system = 0;
  long page_faults = 0;
  double total() const { return user + system; }
};

CpuTimes cpu_times_of_self() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return {static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6,
          static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6,
          usage.ru_minflt + usage.ru_majflt};
}

double cpu_seconds_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = content.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(content.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && (fields >> field); ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t rows = 1'000'000;
  std::size_t batch_size = 1000;
  bool decode = false;
  bool node = false;
  bool pin = true;
  bool dry_run = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rows" && i + 1 < argc)
      rows = std::stoull(argv[++i]);
    else if (arg == "--batch-size" && i + 1 < argc)
      batch_size = std::stoull(argv[++i]);
    else if (arg == "--decode")
      decode = true;
    else if (arg == "--node")
      node = true;
    else if (arg == "--no-pin")
      pin = false;
    else if (arg == "--dry-run")
      dry_run = true;
    else {
      std::fprintf(stderr, "usage: flight_bench [--rows N] [--batch-size N] [--node [--decode]] [--no-pin] [--dry-run]\n");
      return 2;
    }
  }
  spdlog::set_level(spdlog::level::info);

  tw::testing::FlightTestServer::Options sink;
  if (!node) sink.program = VL_COUNT_SINK;
  tw::testing::FlightTestServer server(sink);  // started before pinning, so it keeps its own cores
  server.behave({{"decode", decode}, {"keep_rows", false}});
  if (pin) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(::sched_getcpu(), &one);
    ::sched_setaffinity(0, sizeof one, &one);  // gRPC's threads, started later, inherit it
  }

  const auto pool = make_conversations(20'000);
  std::size_t text_bytes = 0;
  for (const auto& r : pool) text_bytes += std::get<tw::SessionRecord::Conversation>(r.value).content_text->size();

  auto writer = std::make_shared<tw::FlightWriter>(server.url(), "bench-token",
                                                   (tw::testing::test_certificates() / "ca.crt").string(), "bench");
  // Connect and open the call before timing.
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto st = co_await writer->preflight("claude.conversations");
          if (!st) std::fprintf(stderr, "preflight: %s\n", st.error().message().c_str());
        },
        asio::detached);
    io.run();
  }

  const CpuTimes agent_cpu_before = cpu_times_of_self();
  const double server_cpu_before = cpu_seconds_of(server.pid());
  const auto start = Clock::now();
  Clock::time_point queued;
  std::string failure;
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          tw::SharedSender sink = writer;
          if (dry_run) sink = std::make_shared<tw::DryRunSender>();
          tw::TopicBuffers buffers(sink, batch_size, 1'000'000);
          for (std::size_t i = 0; i < rows; ++i) {
            // As the consumer hands records to the buffers: a suspension only when a batch is full.
            auto full = buffers.append(tw::SessionRecord(pool[i % pool.size()]));
            if (!full) continue;
            auto st = co_await buffers.flush_topic(std::string(*full));
            if (!st) {
              failure = st.error().message();
              co_return;
            }
          }
          auto st = co_await buffers.flush_all();
          if (!st) failure = st.error().message();
          queued = Clock::now();
          co_await writer->close();  // returns once the server has taken everything and ended the call
        },
        asio::detached);
    io.run();
  }
  const auto end = Clock::now();
  const CpuTimes agent_cpu_after = cpu_times_of_self();
  const CpuTimes agent{agent_cpu_after.user - agent_cpu_before.user, agent_cpu_after.system - agent_cpu_before.system,
                       agent_cpu_after.page_faults - agent_cpu_before.page_faults};
  const double agent_cpu = agent.total();
  const double server_cpu = cpu_seconds_of(server.pid()) - server_cpu_before;
  if (!failure.empty()) {
    std::fprintf(stderr, "failed: %s\n", failure.c_str());
    return 1;
  }
  const auto calls = server.calls();
  std::size_t received = 0;
  for (const auto& call : calls) received += call["row_count"].get<std::size_t>();
  const double seconds = std::chrono::duration<double>(end - start).count();
  const double queued_seconds = std::chrono::duration<double>(queued - start).count();
  std::printf("rows sent             %zu (received %zu), batch size %zu, mean text %zu bytes, server %s\n", rows,
              received, batch_size, text_bytes / pool.size(), node ? (decode ? "Node, decoding rows" : "Node, counting rows") : "C++ counting sink");
  std::printf("end to end            %.2f s  %.0f rows/s\n", seconds, static_cast<double>(rows) / seconds);
  std::printf("agent queued all in   %.2f s\n", queued_seconds);
  std::printf("agent CPU             %.2f s (user %.2f, kernel %.2f = %.1f%%)  %.0f rows per agent CPU second%s\n",
              agent_cpu, agent.user, agent.system, 100.0 * agent.system / agent_cpu,
              static_cast<double>(rows) / agent_cpu, pin ? " (agent pinned to one core)" : "");
  std::printf("agent page faults     %ld\n", agent.page_faults);
  std::printf("server CPU            %.2f s  (%.0f%% of the wall time)\n", server_cpu, 100.0 * server_cpu / seconds);
  std::printf("DoExchange calls      %zu (%.1f per second; each confirms its batches when the server ends it)\n",
              calls.size(), static_cast<double>(calls.size()) / seconds);
  if (dry_run) {
    // Batch building alone, from records that already exist: the run above also pays for copying
    // every record out of the pool (about twenty string allocations each) and freeing it again.
    const CpuTimes build_before = cpu_times_of_self();
    std::int64_t built = 0;
    for (std::size_t i = 0; i < rows; i += batch_size) {
      const std::size_t start = i % pool.size();
      const std::size_t count = std::min({batch_size, rows - i, pool.size() - start});
      auto batch = tw::build_record_batch("claude.conversations", std::span(pool.data() + start, count));
      if (!batch) return 1;
      built += (*batch)->num_rows();
    }
    const CpuTimes build_after = cpu_times_of_self();
    const double build_cpu = build_after.total() - build_before.total();
    std::printf("batch building alone  %.2f s CPU  %.0f rows/s (records already in memory, not copied)\n", build_cpu,
                static_cast<double>(built) / build_cpu);
  }
  return dry_run || received == rows ? 0 : 1;
}
