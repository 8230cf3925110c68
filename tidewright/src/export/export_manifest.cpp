/*
 * Builds, reads and extends an export directory's manifest. Writing starts from the Parquet files
 * present, so they must be in place before `write_export_manifest` is called. Reading treats the
 * manifest as input that may be malformed: it is bounded in size, parsed without exceptions and
 * its names filtered before a caller gets them. Both writers replace the file in one step, so a
 * reader finds either the old text or the new.
 */
#include "tidewright/src/export/export_manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <chrono>

#include <fmt/format.h>

#include "platform/fs/files.hpp"
#include "platform/fs/folder_fd.hpp"
#include "platform/text/utf8.hpp"

namespace tw {

namespace fs = std::filesystem;
using plat::json::SortedJson;

namespace {

constexpr std::string_view kParquetExtension = "parquet";

// A manifest larger than this is not one an export wrote.
constexpr off_t kManifestSizeLimit = 64 << 20;

// The bytes of the open file `fd` when it is a plain file.
std::optional<std::string> read_plain_file(const plat::UniqueFd& fd) {
  // An invalid descriptor ends here too, so callers can pass on the result of a failed open
  // unchecked.
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kManifestSizeLimit) {
    return std::nullopt;
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) return text;
    if (n < 0 && errno == EINTR) continue;
    // The size is checked again while reading, since the file can grow after `fstat`.
    if (n < 0 || text.size() + static_cast<std::size_t>(n) > static_cast<std::size_t>(kManifestSizeLimit)) {
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

plat::UtcTime utc_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  std::int64_t seconds = nanos / 1'000'000'000;
  std::int64_t rest = nanos % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative rest: -1 ns gives 0 s
  // and -1, which becomes -1 s and 999999999 ns.
  if (rest < 0) {
    rest += 1'000'000'000;
    --seconds;
  }
  return {seconds, static_cast<std::uint32_t>(rest)};
}

// The table a directory entry stands for, when it is a "<table>.parquet" name. A name starting with
// "." and holding no other "." has no extension.
std::optional<std::string> parquet_table_name(const std::string& name) {
  // The last dot counts: "a.b.parquet" gives "a.b", while ".parquet" gives nothing because its
  // only dot comes first.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  if (std::string_view(name).substr(dot + 1) != kParquetExtension) return std::nullopt;
  std::string table = name.substr(0, dot);
  if (!plat::is_valid_utf8(table)) return std::nullopt;
  return table;
}

// The manifest's path as messages show it.
std::string shown_manifest(const fs::path& dir, const fs::path& shown_dir) {
  return ((shown_dir.empty() ? dir : shown_dir) / kManifestFileName).string();
}

}  // namespace

std::vector<std::string> list_parquet_tables(const fs::path& dir) {
  std::vector<std::string> tables;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return tables;
  // A failed step ends the listing, keeping the names gathered so far; no exception is thrown.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (auto table = parquet_table_name(it->path().filename().native())) tables.push_back(std::move(*table));
  }
  // Directory order is unspecified; sorting gives the same table list for the same files.
  std::sort(tables.begin(), tables.end());
  return tables;
}

std::string manifest_time_text(plat::UtcTime time) {
  std::string text = plat::to_rfc3339(time);
  text.pop_back();  // "Z"
  return text + "+00:00";
}

SortedJson build_export_manifest(const std::vector<std::string>& tables, plat::UtcTime generated) {
  SortedJson counts = SortedJson::object();
  // The value is 1 for each table whatever its number of rows, as no file is opened here.
  for (const auto& table : tables) counts[table] = 1;
  SortedJson manifest = SortedJson::object();
  manifest["counts"] = std::move(counts);
  manifest["format"] = "parquet";
  manifest["generated"] = manifest_time_text(generated);
  manifest["tables"] = tables;
  return manifest;
}

plat::Result<std::size_t> write_export_manifest(const fs::path& dir, std::span<const std::string> leave_out,
                                                const fs::path& shown_dir) {
  std::vector<std::string> tables = list_parquet_tables(dir);
  // Names in `leave_out` are table names without the extension; one that matches no file has no
  // effect.
  std::erase_if(tables, [&](const std::string& t) {
    return std::find(leave_out.begin(), leave_out.end(), t) != leave_out.end();
  });
  const fs::path path = dir / kManifestFileName;
  const std::string text = plat::json::to_pretty(build_export_manifest(tables, utc_now()));
  if (auto written = plat::atomic_replace(path, text); !written) {
    return plat::fail(written.error().context(fmt::format("Failed to write {}", shown_manifest(dir, shown_dir))));
  }
  return tables.size();
}

plat::UniqueFd open_manifest_at(int dir_fd) {
  // The copy into a string gives `openat` the terminating null that a `string_view` does not
  // promise.
  return plat::UniqueFd(
      ::openat(dir_fd, std::string(kManifestFileName).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

std::optional<std::vector<std::string>> manifest_tables_at(int dir_fd) {
  return manifest_tables_of(open_manifest_at(dir_fd));
}

std::optional<std::vector<std::string>> manifest_tables_of(const plat::UniqueFd& manifest_fd) {
  const auto text = read_plain_file(manifest_fd);
  if (!text) return std::nullopt;
  // With exceptions turned off, text that is not JSON yields a discarded value, tested on the next
  // line.
  const SortedJson manifest = SortedJson::parse(*text, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) return std::nullopt;
  const auto format = manifest.find("format");
  const auto listed = manifest.find("tables");
  if (format == manifest.end() || *format != "parquet" || listed == manifest.end() || !listed->is_array()) {
    return std::nullopt;
  }
  std::vector<std::string> tables;
  for (const auto& table : *listed) {
    // An entry that is not a string is skipped and the rest still count; an empty array gives an
    // empty list, which differs from no manifest.
    if (!table.is_string()) continue;
    const std::string name = table.get<std::string>();
    // The check is made on the full file name, as callers may use it to reach a file in the
    // folder. Duplicates keep their first place: a, b, a gives a, b.
    if (!name.empty() && plat::is_single_name(name + "." + std::string(kParquetExtension)) &&
        std::find(tables.begin(), tables.end(), name) == tables.end()) {
      tables.push_back(name);
    }
  }
  return tables;
}

// Reads, changes and rewrites the whole manifest, leaving other keys such as "generated" as they
// were. Two calls running at once could lose one's additions, since nothing here locks the file.
plat::Status add_tables_to_manifest(const fs::path& dir, std::span<const std::string_view> names,
                                    const fs::path& shown_dir) {
  const fs::path path = dir / kManifestFileName;
  auto text = plat::read_file(path);
  if (!text) return plat::fail(text.error().context(fmt::format("Failed to read {}", shown_manifest(dir, shown_dir))));
  SortedJson manifest = SortedJson::parse(*text, nullptr, false);
  // This counts as success, and the file is not rewritten.
  if (manifest.is_discarded() || !manifest.is_object()) return {};
  // "tables" and "counts" are handled apart: one that is missing or of another type is left so,
  // not created, while the other is still updated.
  if (auto tables = manifest.find("tables"); tables != manifest.end() && tables->is_array()) {
    for (std::string_view name : names) {
      if (std::find(tables->begin(), tables->end(), SortedJson(name)) == tables->end()) tables->push_back(name);
    }
  }
  if (auto counts = manifest.find("counts"); counts != manifest.end() && counts->is_object()) {
    // Assignment also resets a table already present to 1, so repeating a call with the same names
    // changes nothing further.
    for (std::string_view name : names) (*counts)[std::string(name)] = 1;
  }
  if (auto written = plat::atomic_replace(path, plat::json::to_pretty(manifest)); !written) {
    return plat::fail(written.error().context(fmt::format("Failed to write {}", shown_manifest(dir, shown_dir))));
  }
  return {};
}

}  // namespace tw
