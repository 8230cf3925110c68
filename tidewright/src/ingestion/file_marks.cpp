/*
 * Fingerprints the first bytes of a file and the bytes just before an offset, and later compares
 * them to tell whether reading may go on from that offset. Device and inode are recorded in the
 * mark but compared apart from the bytes, so a change of them alone does not cause a restart.
 */
#include "tidewright/src/ingestion/file_marks.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/text/fnv1a.hpp"

namespace tw {

std::string fingerprint(std::string_view bytes) { return fingerprint_of_hash(plat::fnv1a64(bytes)); }

// Padding to 16 digits keeps the text the same length for any hash: 255 gives "00000000000000ff".
// Stored marks are compared as text, so another format would make them all mismatch.
std::string fingerprint_of_hash(std::uint64_t hash) { return fmt::format("{:016x}", hash); }

namespace {

plat::Result<std::string> fingerprint_at(const plat::LineReader& reader, std::uint64_t at, std::uint64_t length) {
  auto bytes = reader.read_at(at, static_cast<std::size_t>(length));
  if (!bytes) return plat::fail(bytes.error());
  if (bytes->size() != length) return std::string();  // shorter than it was: matches no fingerprint
  return fingerprint(*bytes);
}

}  // namespace

plat::Result<FileMark> mark_file(const plat::LineReader& reader, std::uint64_t offset) {
  auto identity = reader.identity();
  if (!identity) return plat::fail(identity.error());
  FileMark mark;
  mark.device = identity->first;
  mark.inode = identity->second;
  // For an offset up to `kFingerprintBytes` head and tail cover the same bytes: at offset 10 both
  // are bytes 0 to 9. Beyond it, the tail is the stretch that ends right before the offset.
  mark.head_length = std::min(offset, kFingerprintBytes);
  auto head = fingerprint_at(reader, 0, mark.head_length);
  if (!head) return plat::fail(head.error());
  mark.head = std::move(*head);
  mark.tail_length = std::min(offset, kFingerprintBytes);
  auto tail = fingerprint_at(reader, offset - mark.tail_length, mark.tail_length);
  if (!tail) return plat::fail(tail.error());
  mark.tail = std::move(*tail);
  return mark;
}

plat::Result<std::optional<std::string_view>> restart_reason(const plat::LineReader& reader, std::uint64_t size,
                                                             std::uint64_t offset, const FileMark* mark) {
  using Reason = std::optional<std::string_view>;
  // Nothing was read before offset 0, so there are no bytes that could have changed.
  if (offset == 0) return Reason();
  if (size < offset) return Reason("was rewritten");
  if (!mark) return Reason();
  // Keeps the unsigned subtraction below from wrapping: offset 50 with a tail length of 80 would
  // give a huge position.
  if (mark->tail_length > offset) return Reason("was rewritten");
  // The lengths come from the mark, not from `offset`, because a hash only compares with one taken
  // over equally many bytes.
  auto head = fingerprint_at(reader, 0, mark->head_length);
  if (!head) return plat::fail(head.error());
  auto tail = fingerprint_at(reader, offset - mark->tail_length, mark->tail_length);
  if (!tail) return plat::fail(tail.error());
  if (*head != mark->head || *tail != mark->tail) return Reason("was rewritten");
  return Reason();
}

plat::Result<std::optional<std::pair<std::uint64_t, std::uint64_t>>> changed_identity(const plat::LineReader& reader,
                                                                                      const FileMark* mark) {
  using Changed = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  if (!mark) return Changed();
  auto identity = reader.identity();
  if (!identity) return plat::fail(identity.error());
  if (identity->first == mark->device && identity->second == mark->inode) return Changed();
  return Changed(*identity);
}

}  // namespace tw
