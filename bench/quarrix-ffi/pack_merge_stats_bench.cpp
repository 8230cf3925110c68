// The index client's packing, merge and statistics on the reference corpus, beside `cp` of the same
// files in the same run:
//   - packing one segment (a quarter of the corpus) into a single-segment bundle, and the whole merged
//     index into a bundle (each written to a temporary file, synced and renamed), warm page cache, best
//     of five, against `cp` of the same files (and `cp` followed by `sync` of the copies);
//   - the merge of the corpus as 4 indexes into 1, without deletes and with 10 % of the documents
//     deleted in the sources (the clock covers the whole operation: checks, merge, re-open, statistics);
//   - the same merge with the four indexes as bundles in s3rver (on loopback) and the result uploaded there;
//   - the statistics of the merged corpus index (fast fields id u64, size i64, title text), best of five.
// The sources are built with the engine's index writer before any clock runs. Output: JSON lines.
//
//   quarrix_ffi_bench <corpus.jsonl> <work folder> [--reuse] [--only merge|s3|stats|pack]
//   (--reuse keeps sources built by an earlier run in the same folder)
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/common/fts_corpus.hpp"
#include "bench/common/result_check.hpp"
#include "platform/testing/node_peer.hpp"
#include "quarrix-extension/quarrix-client/src/merge/merge_indices.hpp"
#include "quarrix-extension/quarrix-client/src/merge/merge_indices_s3.hpp"
#include "quarrix-extension/quarrix-client/src/s3_upload/s3_put_object.hpp"
#include "quarrix-extension/quarrix-client/src/segment_packer/segment_packer.hpp"
#include "quarrix-extension/quarrix-client/src/stats/column_stats.hpp"
#include "quarrix/src/directory/mmap_directory.hpp"
#include "quarrix/src/index/index_reader.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/indexer/index_writer.hpp"
#include "quarrix/src/schema/owned_value.hpp"
#include "quarrix/src/schema/term.hpp"

extern char** environ;

namespace {

using namespace quarrix;
using namespace quarrix::client;
namespace fs = std::filesystem;
using bench::check;
using bench::CorpusDoc;

constexpr int kRounds = 5;

Schema bench_schema() {
  SchemaBuilder b;
  NumericOptions id;
  id.indexed = true;
  id.fast = true;
  NumericOptions size;
  size.fast = true;
  TextOptions text;
  text.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  text.stored = true;
  TextOptions title = text;
  title.fast = FastFieldTextOptions::is_enabled(true);
  check(b.add_field(check(FieldEntry::new_u64("id", id), "id")), "id field");
  check(b.add_field(check(FieldEntry::new_text("title", title), "title")), "title field");
  check(b.add_field(check(FieldEntry::new_text("body", text), "body")), "body field");
  check(b.add_field(check(FieldEntry::new_i64("size", size), "size")), "size field");
  return std::move(b).build();
}

// One index of documents [first, end) of the corpus, one segment; `deleted` ids removed afterwards.
void build_source(const fs::path& folder, const std::vector<CorpusDoc>& corpus, std::size_t first, std::size_t end,
                  const std::vector<std::uint64_t>& deleted) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  auto mmap = MmapDirectory::open(folder);
  if (!mmap) throw std::runtime_error("open " + folder.string());
  auto managed = check(ManagedDirectory::wrap(std::make_unique<MmapDirectory>(std::move(*mmap))), "directory");
  check(save_new_index_meta(bench_schema(), IndexSettings{}, managed), "meta.json");
  const Index index = check(open_index_folder(folder), "open source");
  IndexWriterOptions options;
  options.memory_per_thread = 1ULL << 30;
  auto writer = check(IndexWriter::create(index, options), "index writer");
  writer->set_merge_policy(std::make_shared<NoMergePolicy>());
  for (std::size_t i = first; i < end; ++i) {
    writer->add_document({{0, OwnedValue(static_cast<std::uint64_t>(i))},
                          {1, OwnedValue(corpus[i].title)},
                          {2, OwnedValue(corpus[i].body)},
                          {3, OwnedValue(static_cast<std::int64_t>(corpus[i].body.size()))}});
  }
  check(writer->commit(), "commit");
  if (!deleted.empty()) {
    for (std::uint64_t id : deleted) writer->delete_term(Term::from_field_u64(Field(0), id));
    check(writer->commit(), "commit deletes");
  }
  check(IndexWriter::finish(std::move(writer)), "finish");
}

template <typename T>
T io_check(IoResult<T> result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().text());
  return std::move(*result);
}

void io_check(IoStatus result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().text());
}

double time_once(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Best of kRounds after one warm-up run.
double best_of(const std::function<void()>& run) {
  run();
  double best = 1e300;
  for (int i = 0; i < kRounds; ++i) best = std::min(best, time_once(run));
  return best;
}

void run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn " + args[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed");
}

// `cp` of `files` into a fresh `target` folder; with `sync`, then `sync` of the copies.
double cp_files(const std::vector<fs::path>& files, const fs::path& target, bool sync) {
  return best_of([&] {
    fs::remove_all(target);
    fs::create_directories(target);
    std::vector<std::string> args = {"cp", "--"};
    for (const auto& f : files) args.push_back(f.string());
    args.push_back(target.string());
    run_program(args);
    if (sync) {
      std::vector<std::string> s = {"sync", "--"};
      for (const auto& f : files) s.push_back((target / f.filename()).string());
      run_program(s);
    }
  });
}

std::uint64_t total_size(const std::vector<fs::path>& files) {
  std::uint64_t n = 0;
  for (const auto& f : files) n += fs::file_size(f);
  return n;
}

// The bundle written to a plain new file without the sync and rename: the copying part of packing.
double write_unsynced(const std::function<std::vector<BundleEntry>()>& collect, const fs::path& out) {
  return best_of([&] {
    const auto entries = collect();
    fs::remove(out);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("open " + out.string());
    io_check(write_bundle_footer(fd, entries), "write bundle");
    ::close(fd);
  });
}

void report_pack(const char* what, const std::vector<fs::path>& files, double pack_s, double unsynced_s,
                 const fs::path& work) {
  const double cp_s = cp_files(files, work / "cp-target", false);
  const double cp_sync_s = cp_files(files, work / "cp-target", true);
  const double mb = static_cast<double>(total_size(files)) / 1e6;
  std::printf("{\"bench\":\"pack\",\"what\":\"%s\",\"files\":%zu,\"mb\":%.2f,\"pack_s\":%.4f,"
              "\"pack_unsynced_s\":%.4f,\"cp_s\":%.4f,\"cp_sync_s\":%.4f,\"pack_vs_cp_sync\":%.2f,"
              "\"unsynced_vs_cp\":%.2f}\n",
              what, files.size(), mb, pack_s, unsynced_s, cp_s, cp_sync_s, cp_sync_s / pack_s, cp_s / unsynced_s);
  std::fflush(stdout);
}

void merge_run(const char* what, const std::vector<std::string>& sources, const fs::path& out, std::size_t docs) {
  double best = 1e300;
  std::string stats;
  for (int i = 0; i < 3; ++i) {
    fs::remove_all(out);
    best = std::min(best, time_once([&] { stats = check(merge_indices(sources, out.string()), "merge"); }));
  }
  // The engine steps alone, into an empty folder: no output checks, rename, re-open or statistics.
  std::vector<fs::path> paths(sources.begin(), sources.end());
  const fs::path bare = out.string() + "-bare";
  double engine = 1e300;
  for (int i = 0; i < 3; ++i) {
    fs::remove_all(bare);
    fs::create_directories(bare);
    engine = std::min(engine, time_once([&] {
      if (auto merged = merge_into_folder(paths, bare); !merged) throw std::runtime_error(merged.error().message());
    }));
  }
  fs::remove_all(bare);
  std::printf("{\"bench\":\"merge\",\"what\":\"%s\",\"sources\":%zu,\"docs_in\":%zu,\"seconds\":%.4f,"
              "\"engine_steps_s\":%.4f,\"docs_per_s\":%.0f,\"stats\":%s}\n",
              what, sources.size(), docs, best, engine, static_cast<double>(docs) / best, stats.c_str());
  std::fflush(stdout);
}

// The merge of the four sources stored as bundles in s3rver (no checking front), uploaded there.
void merge_s3_run(const std::vector<std::string>& sources, const fs::path& work, std::size_t docs) {
  fs::create_directories(work / "s3rver");
  plat::testing::NodePeer peer;
  peer.start(NODE_BIN, {std::string(PEERS_DIR) + "/s3/front.js", "--direct", "--dir", (work / "s3rver").string(),
                        "--buckets", "bench"});
  if (peer.port() == 0) throw std::runtime_error("s3rver did not start");
  S3ClientOptions options;
  options.key_id = plat::SecretString("S3RVER");
  options.secret = plat::SecretString("S3RVER");
  options.endpoint = "127.0.0.1:" + std::to_string(peer.port());
  options.url_style = "path";
  options.use_ssl = false;
  std::vector<std::string> locations;
  std::uint64_t bundle_bytes = 0;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    std::vector<std::uint8_t> bundle;
    io_check(assemble_bundle(io_check(collect_directory_files(sources[i]), "collect"), bundle), "bundle");
    bundle_bytes += bundle.size();
    locations.push_back("s3://bench/src-" + std::to_string(i) + ".bundle");
    io_check(s3_put_object("bench", "src-" + std::to_string(i) + ".bundle", bundle, options), "put");
  }
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    best = std::min(best, time_once([&] { check(merge_indices_s3(locations, "s3://bench/merged.bundle", options), "merge s3"); }));
  }
  std::printf("{\"bench\":\"merge\",\"what\":\"4 bundles in s3rver into 1 bundle in s3rver\",\"sources_mb\":%.1f,"
              "\"docs_in\":%zu,\"seconds\":%.4f}\n",
              static_cast<double>(bundle_bytes) / 1e6, docs, best);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <corpus.jsonl> <work folder> [--reuse] [--only merge|stats|pack]\n", argv[0]);
    return 2;
  }
  bool reuse = false;
  std::string only;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--reuse") {
      reuse = true;
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      throw std::runtime_error("unknown argument " + arg);
    }
  }
  auto wanted = [&](const char* part) { return only.empty() || only == part; };
  const std::vector<CorpusDoc> corpus = bench::load_corpus(argv[1]);
  const fs::path work = argv[2];
  fs::create_directories(work);

  // Four sources per set: contiguous quarters of the corpus; the second set loses 10 % at random.
  std::mt19937 rng(27);
  std::vector<std::string> plain, deleted;
  std::size_t deleted_count = 0;
  const std::size_t quarter = (corpus.size() + 3) / 4;
  for (std::size_t q = 0; q < 4; ++q) {
    const std::size_t first = q * quarter, end = std::min(corpus.size(), first + quarter);
    std::vector<std::uint64_t> gone;
    for (std::size_t i = first; i < end; ++i) {
      if (rng() % 10 == 0) gone.push_back(i);
    }
    deleted_count += gone.size();
    plain.push_back((work / ("src-" + std::to_string(q))).string());
    deleted.push_back((work / ("del-" + std::to_string(q))).string());
    if (reuse && fs::exists(fs::path(deleted.back()) / "meta.json")) continue;
    build_source(plain.back(), corpus, first, end, {});
    build_source(deleted.back(), corpus, first, end, gone);
  }

  if (wanted("merge") || !fs::exists(work / "merged" / "meta.json")) {
    merge_run("4 indexes into 1", plain, work / "merged", corpus.size());
    merge_run("4 indexes into 1, 10% deleted", deleted, work / "merged-del", corpus.size());
  }

  // Statistics of the merged corpus index: opening a reader and the statistics, and the statistics alone.
  if (wanted("s3")) merge_s3_run(plain, work, corpus.size());

  const fs::path merged = work / "merged";
  if (wanted("stats")) {
  std::string json;
  const double with_open = best_of([&] { json = check(merged_index_stats(merged), "stats"); });
  const Index index = check(open_index_folder(merged), "open merged");
  const IndexReader reader = check(IndexReaderBuilder{index, ReloadMode::Manual}.try_build(), "reader");
  const double alone = best_of([&] {
    const Searcher searcher = reader.searcher();
    json = write_stats_json(collect_column_stats(searcher, index.schema()), live_row_count(searcher));
  });
  std::printf("{\"bench\":\"stats\",\"docs\":%zu,\"seconds\":%.4f,\"seconds_with_open\":%.4f,\"json\":%s}\n",
              corpus.size(), alone, with_open, json.c_str());
  std::fflush(stdout);
  }
  if (!wanted("pack")) return 0;

  // Packing one segment of a source (a quarter of the corpus).
  const auto metas = io_check(list_segment_metas(plain[0]), "segment metas");
  const SegmentMeta segment = metas.at(0);
  std::vector<fs::path> segment_files;
  for (const auto& e : fs::directory_iterator(plain[0])) {
    if (e.is_regular_file() && e.path().filename().string().starts_with(segment.id().uuid_string())) {
      segment_files.push_back(e.path());
    }
  }
  const double pack_segment_s = best_of([&] { io_check(pack_segment(plain[0], segment, work / "segment.bundle"), "pack segment"); });
  const double segment_unsynced_s = write_unsynced(
      [&] { return io_check(collect_segment_files(plain[0], segment), "collect segment"); }, work / "segment.plain");
  report_pack("one segment", segment_files, pack_segment_s, segment_unsynced_s, work);

  // Packing the whole merged index folder.
  std::vector<fs::path> index_files;
  for (const auto& e : fs::directory_iterator(merged)) {
    if (e.is_regular_file() && !e.path().filename().string().starts_with('.')) index_files.push_back(e.path());
  }
  const double pack_index_s = best_of([&] {
    const auto entries = io_check(collect_directory_files(merged), "collect");
    io_check(write_bundle_file(work / "index.bundle", entries), "write bundle");
  });
  const double index_unsynced_s =
      write_unsynced([&] { return io_check(collect_directory_files(merged), "collect"); }, work / "index.plain");
  report_pack("whole index", index_files, pack_index_s, index_unsynced_s, work);
  std::printf("{\"note\":\"%zu documents, %zu deleted in the second set\"}\n", corpus.size(), deleted_count);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "quarrix_ffi_bench: %s\n", e.what());
  return 1;
}
