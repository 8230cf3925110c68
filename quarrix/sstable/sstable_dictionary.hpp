#pragma once
// An opened sorted-string table: key to term ordinal, ordinal to key, and ordered streams over key
// ranges. Opening reads only the footer and the index; blocks are read when a lookup needs them.
// Immutable and shareable between threads; every lookup and stream has buffers of its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quarrix/common/file_slice.hpp"
#include "quarrix/sstable/block_codec.hpp"
#include "quarrix/sstable/block_reader.hpp"
#include "quarrix/sstable/sstable_index.hpp"

namespace quarrix::sstable {

struct Bound {
  enum class Kind { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  std::vector<std::uint8_t> key;

  static Bound included(std::span<const std::uint8_t> k) { return {Kind::Included, {k.begin(), k.end()}}; }
  static Bound excluded(std::span<const std::uint8_t> k) { return {Kind::Excluded, {k.begin(), k.end()}}; }
  static Bound included(std::string_view k) { return included(as_key(k)); }
  static Bound excluded(std::string_view k) { return excluded(as_key(k)); }
  static Bound unbounded() { return {}; }
  static std::span<const std::uint8_t> as_key(std::string_view k) {
    return {reinterpret_cast<const std::uint8_t*>(k.data()), k.size()};
  }
};

// The result of a key lookup: the key's ordinal when found, else the ordinal of the first greater
// key (0xFFFFFFFFFFFFFFFF when the key is past every block's last key).
struct TermOrdinal {
  bool found = false;
  std::uint64_t ordinal = 0;
  friend bool operator==(const TermOrdinal&, const TermOrdinal&) = default;
};

class SSTableStreamer;

class SSTableDictionary {
 public:
  // Opens a table of the given value kind. Errors: "failed to fill whole buffer" for a table
  // shorter than its footer, "SSTable corruption" for an index that does not decode or bounds that
  // do not fit, "Unsupported sstable version, expected one of [2, 3], found N".
  static IoResult<std::shared_ptr<const SSTableDictionary>> open(const FileSlice& table,
                                                                 ValueKind kind = ValueKind::None);

  std::uint64_t num_terms() const { return num_terms_; }
  ValueKind value_kind() const { return kind_; }
  const SSTableIndex& index() const { return index_; }

  IoResult<TermOrdinal> term_ord(std::span<const std::uint8_t> key) const;
  IoResult<TermOrdinal> term_ord(std::string_view key) const { return term_ord(Bound::as_key(key)); }
  // True with the ordinal's key in `out`; false when the ordinal is past the last key.
  IoResult<bool> ord_to_term(std::uint64_t ordinal, std::vector<std::uint8_t>& out) const;
  // The keys of many ordinals in one forward pass: `visit(i, key)` for each ordinals[i] that has a
  // key, as `ord_to_term` would give it (an ordinal past the last key, or past the end of its block,
  // is not visited). Ascending ordinals (repeats allowed) read and decode each block once; an ordinal
  // below the previous one starts its block again. Stops at the first error, as the same lookups
  // one by one would have.
  using TermVisitor = std::function<void(std::size_t, std::span<const std::uint8_t>)>;
  IoStatus ords_to_terms(std::span<const std::uint64_t> ordinals, const TermVisitor& visit) const;
  // Keys between the bounds in order; `limit` narrows the bytes read to the blocks the first
  // `limit` keys after the lower bound can lie in (the streamer does not count keys itself).
  IoResult<SSTableStreamer> stream_range(const Bound& lower, const Bound& upper,
                                         std::optional<std::uint64_t> limit = std::nullopt) const;

 private:
  SSTableDictionary(FileSlice data, SSTableIndex index, std::uint64_t num_terms, ValueKind kind)
      : data_(std::move(data)), index_(std::move(index)), num_terms_(num_terms), kind_(kind) {}
  IoResult<OwnedBytes> read_range(std::uint64_t start, std::uint64_t end) const;

  FileSlice data_;
  SSTableIndex index_;
  std::uint64_t num_terms_;
  ValueKind kind_;
};

// Moves forward over a byte range of blocks. `advance` is true on the next key inside the bounds,
// false at the end, or an error when a block cannot be read (the stream then stays ended).
class SSTableStreamer {
 public:
  IoResult<bool> advance();
  std::span<const std::uint8_t> key() const { return key_; }
  // The key's range in a range table.
  ValueRange value() const { return values_.ranges.at(current_index_); }
  std::uint64_t term_ord() const { return ordinal_.value_or(0); }

 private:
  friend class SSTableDictionary;
  SSTableStreamer(BlockReader reader, ValueKind kind, Bound lower, Bound upper, std::optional<std::uint64_t> ordinal)
      : reader_(std::move(reader)), kind_(kind), lower_(std::move(lower)), upper_(std::move(upper)),
        ordinal_(ordinal) {}
  static SSTableStreamer empty();

  BlockReader reader_;
  ValueKind kind_;
  Bound lower_;
  Bound upper_;
  std::optional<std::uint64_t> ordinal_;  // of the current key; none before the first
  std::vector<std::uint8_t> key_;
  BlockValues values_;
  ByteView cursor_;
  bool in_block_ = false;
  bool done_ = false;
  std::size_t index_in_block_ = 0;
  std::size_t current_index_ = 0;
};

}  // namespace quarrix::sstable
