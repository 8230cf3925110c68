#pragma once
// A copy of a local index folder with every document whose key field holds one of the given keys
// deleted. The committed files are copied as they are, then the keys are deleted by term through an
// index writer and committed; segments are not rewritten. The source is never written.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace quarrix::client {

inline constexpr std::size_t kMaxReplacementKeys = 32'768;

// The number of live documents in the copy, or one error text. `destination` must be absent, or an
// empty folder (holding at most what an unfinished copy or merge left there, which is cleared), and must
// lie outside `source`; its parent must exist. The key field must be a text field indexed with the
// "raw" tokenizer, so a key matches a whole value exactly. The copy holds one committed state of the
// source: meta.json, the managed list and the files of the segments meta.json names, read under the
// source's meta lock as a search reads them, so a writer of the source can go on meanwhile. It is built
// in the destination itself (made when missing, see NewIndexFolder) under the destination's writer lock,
// every file synced, its meta.json kept under a hidden name and renamed into place once the copy is
// complete; a failed or killed copy leaves no index at the destination, and a failed one takes its files
// away again.
tl::expected<std::uint64_t, std::string> clone_index_without_keys(const std::filesystem::path& source,
                                                                  const std::filesystem::path& destination,
                                                                  const std::string& key_field,
                                                                  const std::vector<std::string>& keys);

}  // namespace quarrix::client
