#pragma once
// Files that are gone, each kept for a while as a small record: its offsets with the fingerprints of
// their marks (and a Codex file's resume point), under an id made from its old path. A file that
// comes back, at its old path or another (a folder restored from a backup, or moved out of the
// watched folders and back), is known by its fingerprints and goes on from where it was read.
// Records are kept for 30 days, and only the last 10,000. They keep no device and inode (the file
// that comes back has its own) and no path (the id finds a file back at its old path).

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/error/error.hpp"
#include "tidewright/src/config/file_entries.hpp"

namespace tw {

struct GoneFile {
  std::int64_t gone_at = 0;  // seconds since the epoch
  FileEntries entries;       // every offset has its mark, without device and inode

  bool operator==(const GoneFile&) const = default;
};

class GoneFiles {
 public:
  static constexpr std::size_t kKept = 10'000;
  static constexpr std::int64_t kKeptSeconds = 30 * 24 * 60 * 60;

  // By id (see `gone_file_id`).
  const GoneFile* find(const std::string& id) const;
  // Keeps `gone` under `id` (replacing what was kept under it); returns the ids whose records were
  // forgotten to make room, the oldest first.
  std::vector<std::string> put(const std::string& id, GoneFile gone);
  // Whether there was a record to forget.
  bool erase(const std::string& id);
  // Forgets the records older than 30 days at `now`; returns their ids.
  std::vector<std::string> expire(std::int64_t now);

  std::size_t size() const { return files_.size(); }
  bool empty() const { return files_.empty(); }
  const std::unordered_map<std::string, GoneFile>& all() const { return files_; }

 private:
  // Oldest first: by the time a file went, then by the order the records were put.
  using Age = std::tuple<std::int64_t, std::uint64_t, std::string>;
  std::unordered_map<std::string, GoneFile> files_;
  std::unordered_map<std::string, Age> ages_;
  std::set<Age> by_age_;
  std::uint64_t next_ = 0;
};

// The id under which the gone file that was at `file` is kept: "#" and 16 hexadecimal digits of a
// hash of the path (no path starts so).
std::string gone_file_id(std::string_view file);
bool is_gone_file_id(std::string_view key);

// Whether `mark` can be kept in a record: it fingerprints as many bytes as a mark taken at `offset`
// does (every mark the agent takes).
bool fits_gone_record(const FileMark& mark, std::uint64_t offset);

// A record without its Codex resume point as one line of text, the form state.json and its journal
// keep it in: the time it went, then per topic "<topic>=<offset>/<head>/<tail>" (the fingerprints),
// separated by spaces. The resume point is kept beside it.
std::string gone_record_text(const GoneFile& gone);
plat::Result<GoneFile> parse_gone_record(std::string_view text);

}  // namespace tw
