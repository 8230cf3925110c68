#include "tidewright/src/export/export_commit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "platform/fs/files.hpp"
#include "platform/fs/folder_fd.hpp"
#include "platform/json/json_writer.hpp"
#include "tidewright/src/export/export_manifest.hpp"

namespace tw {

namespace fs = std::filesystem;
using plat::json::SortedJson;

namespace {

constexpr const char* kRecordName = "commit";
constexpr const char* kRecordTempName = "commit.tmp";
constexpr std::size_t kRecordSizeLimit = 16 << 20;

constexpr const char* kPauseVariable = "TIDEWRIGHT_TEST_COMMIT_PAUSE";
constexpr const char* kPauseStepVariable = "TIDEWRIGHT_TEST_COMMIT_PAUSE_STEP";

plat::Error entry_error(const fs::path& path, int err) { return plat::errno_error(path.string(), err); }

bool is_folder_at(int dir_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

bool exists_at(int dir_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::vector<std::string> table_files(const std::vector<std::string>& tables) {
  std::vector<std::string> files;
  for (const auto& table : tables) files.push_back(table + ".parquet");
  return files;
}

std::optional<std::vector<std::string>> names_of(const SortedJson& record, const char* key) {
  const auto list = record.find(key);
  if (list == record.end() || !list->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& name : *list) {
    if (!name.is_string() || !plat::is_single_name(name.get<std::string>())) return std::nullopt;
    names.push_back(name.get<std::string>());
  }
  return names;
}

// Counts the changes of a commit for the test pause.
struct Steps {
  int done = 1;  // the record is written
  void next() { pause_at_commit_step(++done); }
};

}  // namespace

void pause_at_commit_step(int step) {
  const char* marker = std::getenv(kPauseVariable);
  if (marker == nullptr || *marker == '\0') return;
  const char* wanted = std::getenv(kPauseStepVariable);
  if (step != (wanted != nullptr ? std::atoi(wanted) : 0)) return;
  (void)plat::write_file(marker, "");
  for (int i = 0; i < 3000 && ::access(marker, F_OK) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

plat::Result<CommitPlan> plan_commit(int output_fd, int run_fd, std::string run, const fs::path& output) {
  CommitPlan plan;
  plan.run = std::move(run);
  const auto tables = manifest_tables_at(run_fd);
  if (!tables) return plat::fail(plat::Error("the manifest of this export is missing", plat::ErrorKind::NotFound));
  plan.put = table_files(*tables);
  plan.put.emplace_back(kManifestFileName);
  // The earlier export's files: those its manifest lists, and the manifest.
  std::vector<std::string> earlier;
  if (const auto earlier_tables = manifest_tables_at(output_fd)) {
    earlier = table_files(*earlier_tables);
    earlier.emplace_back(kManifestFileName);
  }
  const auto is_earlier = [&](const std::string& name) {
    return std::find(earlier.begin(), earlier.end(), name) != earlier.end();
  };
  for (const auto& name : plan.put) {
    if (!exists_at(run_fd, name)) {
      return plat::fail(plat::Error(fmt::format("{} of this export is missing", name), plat::ErrorKind::NotFound));
    }
    if (!exists_at(output_fd, name)) continue;
    if (is_folder_at(output_fd, name) || !is_earlier(name)) {
      return plat::fail(plat::Error(
          fmt::format("{} is not a file of an earlier export (its manifest.json does not list it), so the export "
                      "leaves it alone and cannot put its own {} there; move it away or choose another output folder",
                      (output / name).string(), name),
          plat::ErrorKind::InvalidInput));
    }
  }
  for (const auto& name : earlier) {
    if (std::find(plan.put.begin(), plan.put.end(), name) == plan.put.end()) plan.drop.push_back(name);
  }
  return plan;
}

plat::Status write_commit_record(int work_fd, const CommitPlan& plan, const fs::path& work) {
  SortedJson record = SortedJson::object();
  record["run"] = plan.run;
  record["put"] = plan.put;
  record["drop"] = plan.drop;
  const std::string text = record.dump() + "\n";
  plat::UniqueFd fd(
      ::openat(work_fd, kRecordTempName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return plat::fail(entry_error(work / kRecordTempName, errno));
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return plat::fail(entry_error(work / kRecordTempName, errno));
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return plat::fail(entry_error(work / kRecordTempName, errno));
  if (::renameat(work_fd, kRecordTempName, work_fd, kRecordName) != 0) {
    return plat::fail(entry_error(work / kRecordName, errno));
  }
  if (auto synced = plat::sync_folder(work_fd); !synced) return plat::fail(synced.error().context(work.string()));
  return {};
}

plat::Result<std::optional<CommitPlan>> read_commit_record(int work_fd, const fs::path& work) {
  const fs::path path = work / kRecordName;
  plat::UniqueFd fd(::openat(work_fd, kRecordName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<CommitPlan>();
    return plat::fail(entry_error(path, errno));
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return plat::fail(entry_error(path, errno));
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kRecordSizeLimit) break;
  }
  const SortedJson record = SortedJson::parse(text, nullptr, false);
  CommitPlan plan;
  if (!record.is_discarded() && record.is_object()) {
    const auto run = record.find("run");
    auto put = names_of(record, "put");
    auto drop = names_of(record, "drop");
    if (run != record.end() && run->is_string() && plat::is_single_name(run->get<std::string>()) && put && drop &&
        !put->empty() && put->back() == kManifestFileName) {
      plan.run = run->get<std::string>();
      plan.put = std::move(*put);
      plan.drop = std::move(*drop);
      return std::optional<CommitPlan>(std::move(plan));
    }
  }
  return plat::fail(plat::Error(fmt::format("{} is not a commit record of an export", path.string()),
                                plat::ErrorKind::InvalidInput));
}

plat::Status carry_out_commit(int output_fd, int work_fd, const CommitPlan& plan, const fs::path& output) {
  auto run = plat::open_folder_at(work_fd, plan.run);
  // The run folder goes only after the record, and the new manifest leaves it last: either of them
  // gone means every change is made.
  if (run && exists_at(run->get(), std::string(kManifestFileName))) {
    Steps steps;
    const auto remove = [&](const std::string& name) -> plat::Status {
      // A folder at the name is not one the export wrote: it stays.
      if (::unlinkat(output_fd, name.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM) {
        return plat::fail(entry_error(output / name, errno));
      }
      steps.next();
      return {};
    };
    if (auto removed = remove(std::string(kManifestFileName)); !removed) return removed;
    for (const auto& name : plan.drop) {
      if (auto removed = remove(name); !removed) return removed;
    }
    for (const auto& name : plan.put) {
      if (name == kManifestFileName) continue;
      if (!exists_at(run->get(), name)) continue;  // put in place already
      if (::renameat(run->get(), name.c_str(), output_fd, name.c_str()) != 0) {
        return plat::fail(entry_error(output / name, errno));
      }
      steps.next();
    }
    if (auto synced = plat::sync_folder(output_fd); !synced) return plat::fail(synced.error().context(output.string()));
    const std::string manifest(kManifestFileName);
    if (::renameat(run->get(), manifest.c_str(), output_fd, manifest.c_str()) != 0) {
      return plat::fail(entry_error(output / manifest, errno));
    }
    if (auto synced = plat::sync_folder(output_fd); !synced) return plat::fail(synced.error().context(output.string()));
    steps.next();
  } else if (!run && run.error().kind() != plat::ErrorKind::NotFound) {
    return plat::fail(run.error().context(plan.run));
  }
  if (::unlinkat(work_fd, kRecordName, 0) != 0 && errno != ENOENT) return plat::fail(plat::errno_error(errno));
  (void)plat::sync_folder(work_fd);
  (void)plat::remove_tree_at(work_fd, plan.run);
  return {};
}

}  // namespace tw
