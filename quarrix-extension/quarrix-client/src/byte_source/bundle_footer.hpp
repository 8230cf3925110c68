#pragma once
// The footer of an index bundle: the last 65536 bytes hold the JSON table of the bundle's files,
// followed by zero bytes up to the end of the block.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "quarrix-extension/quarrix-client/src/byte_source/byte_source.hpp"

namespace quarrix::client {

inline constexpr std::uint64_t kBundleFooterSize = 65536;

// Where one file lies inside the bundle.
struct BundleFileRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const BundleFileRange&, const BundleFileRange&) = default;
};

// File name (matched byte for byte) to its range; immutable once read.
using BundleFileTable = std::unordered_map<std::string, BundleFileRange>;
using SharedBundleFileTable = std::shared_ptr<const BundleFileTable>;

struct OpenedBundle {
  SharedByteSource source;
  SharedBundleFileTable files;
};

// Reads and checks the footer with one ranged read of the source's last 65536 bytes. Failures are
// invalid-data I/O errors: "bundle too small (N bytes), need at least 65536 for footer",
// "invalid footer: …" (the JSON reader's text, or an entry whose range does not lie inside the
// bundle), "unsupported bundle version: V". A read error of the source is returned unchanged.
// When a name occurs twice the later entry wins.
IoResult<OpenedBundle> read_bundle_footer(SharedByteSource source);

}  // namespace quarrix::client
