#pragma once
// Files that are gone, each kept for a while as a small record: its offsets with their marks (and a
// Codex file's resume point). A file that comes back, at its old path or another (a folder restored
// from a backup, or moved out of the watched folders and back), is known by its marks and goes on
// from where it was read. Records are kept for 30 days, and only the last 10,000.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/error/error.hpp"
#include "tidewright/src/config/file_entries.hpp"

namespace tw {

struct GoneFile {
  std::int64_t gone_at = 0;  // seconds since the epoch
  FileEntries entries;       // every offset has its mark

  bool operator==(const GoneFile&) const = default;
};

class GoneFiles {
 public:
  static constexpr std::size_t kKept = 10'000;
  static constexpr std::int64_t kKeptSeconds = 30 * 24 * 60 * 60;

  const GoneFile* find(const std::string& file) const;
  // Keeps `gone` for `file` (replacing what was kept for it); returns the files whose records were
  // forgotten to make room, the oldest first.
  std::vector<std::string> put(const std::string& file, GoneFile gone);
  // Whether there was a record to forget.
  bool erase(const std::string& file);
  // Forgets the records older than 30 days at `now`; returns their files.
  std::vector<std::string> expire(std::int64_t now);

  std::size_t size() const { return files_.size(); }
  bool empty() const { return files_.empty(); }
  const std::unordered_map<std::string, GoneFile>& all() const { return files_; }

 private:
  std::unordered_map<std::string, GoneFile> files_;
  std::set<std::pair<std::int64_t, std::string>> by_age_;
};

// A record without its Codex resume point as one line of text, the form state.json keeps it in: the
// time it went, then per topic "<topic>=<offset>/<device>/<inode>/<head length>/<head>/<tail
// length>/<tail>", separated by spaces. The resume point is kept beside it.
std::string gone_record_text(const GoneFile& gone);
plat::Result<GoneFile> parse_gone_record(std::string_view text);

}  // namespace tw
