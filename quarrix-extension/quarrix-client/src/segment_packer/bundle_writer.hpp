#pragma once
// The one writer of index bundles: the files back to back from offset 0, then a footer block of
// exactly 65536 bytes holding the compact JSON table of the files followed by zero bytes. Two forms:
// into a byte buffer, and into a file (a temporary beside the output, synced and renamed over it, so a
// failure keeps any earlier output).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "quarrix/ownedbytes/owned_bytes.hpp"
#include "quarrix/src/error/io_error.hpp"

namespace quarrix::client {

// One file of a bundle: its name inside the index folder and its whole contents (shared, not copied).
struct BundleEntry {
  std::string name;
  OwnedBytes bytes;
};

struct BundleFileEntry {
  std::string name;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const BundleFileEntry&, const BundleFileEntry&) = default;
};

struct BundleFooter {
  std::uint32_t version = 1;
  std::uint64_t footer_size = 65536;
  std::vector<BundleFileEntry> files;
};

// {"version":1,"footer_size":65536,"files":[{"name":"…","offset":0,"length":12},…]}: no white space,
// names with the standard JSON escapes (quote, backslash, control characters), other bytes as they are.
std::string serialize_bundle_footer(const BundleFooter& footer);

// Sorts by name, byte-wise ascending (a prefix before its extensions); stable.
void sort_bundle_entries(std::vector<BundleEntry>& entries);

// The footer of `entries` in the given order (offsets from 0, back to back).
BundleFooter bundle_footer_for(const std::vector<BundleEntry>& entries);

// The footer block of `footer`: its JSON followed by zero bytes up to 65536 bytes. A longer JSON is an
// invalid-data error "footer JSON (N bytes) exceeds max footer size (65536 bytes)".
IoResult<std::vector<std::uint8_t>> bundle_footer_block(const BundleFooter& footer);

// Appends the entries (in the given order) and the footer block to `out`; on failure `out` is left as
// it was. Returns the footer.
IoResult<BundleFooter> assemble_bundle(const std::vector<BundleEntry>& entries, std::vector<std::uint8_t>& out);

// Writes the entries (in the given order) and the footer block to the open descriptor `fd`, retrying
// interrupted and short writes. The footer is checked before anything is written.
IoResult<BundleFooter> write_bundle_footer(int fd, const std::vector<BundleEntry>& entries);

// Writes the bundle as `output`: a new temporary file beside it, synced, renamed over `output`, then
// the folder synced. On failure the temporary is removed and an earlier `output` stays as it was (or is
// put back, when the sync after the rename fails); only when it cannot be put back does the write
// succeed, with a warning on standard error that its durability is unconfirmed.
IoResult<BundleFooter> write_bundle_file(const std::filesystem::path& output, const std::vector<BundleEntry>& entries);

}  // namespace quarrix::client
