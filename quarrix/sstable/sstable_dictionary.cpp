/*
 * Answers key, ordinal and range lookups by asking the index for a block, reading that block's
 * bytes and walking its keys from the first one. The walk has to start there because an entry
 * stores only how many bytes it keeps from the previous key, plus a suffix. A block holds its
 * values ahead of its keys, so the values are decoded first to bring the cursor to the keys. The
 * dictionary is not changed by lookups; the walking state lives in local variables or in the
 * streamer, which carries it from one advance call to the next.
 */
#include "quarrix/sstable/sstable_dictionary.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "quarrix/sstable/sstable_error.hpp"

namespace quarrix::sstable {

namespace {

// Index offset (u64), term count (u64) and version (u32): 8 + 8 + 4 bytes.
constexpr std::size_t kFooterLen = 20;

// memcpy because the address need not be aligned for a u64.
std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Unsigned byte order, with a prefix before its extensions: "ab" < "abc" gives -1. The n > 0 test
// keeps memcmp away from the possibly null data pointer of an empty span.
int compare(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n > 0) {
    if (const int c = std::memcmp(a.data(), b.data(), n); c != 0) return c < 0 ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace

IoResult<std::shared_ptr<const SSTableDictionary>> SSTableDictionary::open(const FileSlice& table, ValueKind kind) {
  // Must come first: the offsets below subtract the footer length from the table length.
  if (table.len() < kFooterLen) return io_fail(IoError::unexpected_eof());
  auto footer = table.read_bytes_slice(table.len() - kFooterLen, table.len());
  if (!footer) return tl::unexpected(footer.error());
  const std::uint64_t index_offset = le64(footer->data());
  const std::uint64_t num_terms = le64(footer->data() + 8);
  std::uint32_t version;
  std::memcpy(&version, footer->data() + 16, 4);
  if (version != 2 && version != 3) {
    return io_fail(IoError::other("Unsupported sstable version, expected one of [2, 3], found " +
                                  std::to_string(version)));
  }
  const std::uint64_t index_end = table.len() - kFooterLen;
  // The data section is [0, index_offset) and the index [index_offset, index_end), so an offset
  // beyond index_end would give a reversed range.
  if (index_offset > index_end) return fail_corrupt();
  FileSlice data = table.slice(0, index_offset);
  auto index_bytes = table.read_bytes_slice(index_offset, index_end);
  if (!index_bytes) return tl::unexpected(index_bytes.error());

  // Moves `data` away, so it may run only once per open; the paths below return straight after
  // calling it.
  auto make = [&](SSTableIndex index) {
    return std::shared_ptr<const SSTableDictionary>(
        new SSTableDictionary(std::move(data), std::move(index), num_terms, kind));
  };
  if (version == 2) {
    auto index = sstable_index_load(std::move(*index_bytes));
    if (!index) return tl::unexpected(index.error());
    return make(std::move(*index));
  }
  if (index_bytes->len() < 8) return fail_corrupt();
  // A version 3 index ends with the byte length of its map. Zero means no map was written, as
  // write_index_v3 answers for fewer than two blocks, and the whole data section is then treated
  // as block 0 starting at ordinal 0.
  const std::uint64_t fst_len = le64(index_bytes->data() + index_bytes->len() - 8);
  if (fst_len == 0) return make(SSTableIndex::single_block(BlockLocation{0, index_offset, 0}));
  auto v3 = SSTableIndexV3::open(index_bytes->slice(0, index_bytes->len() - 8), fst_len);
  if (!v3) return fail_corrupt();
  return make(SSTableIndex::from_v3(std::move(*v3)));
}

IoResult<OwnedBytes> SSTableDictionary::read_range(std::uint64_t start, std::uint64_t end) const {
  // Offsets come from the index, which may be damaged, so they are checked against the data
  // section before any read.
  if (start > end || end > data_.len()) return fail_corrupt();
  return data_.read_bytes_slice(start, end);
}

// Walks the block without rebuilding its keys. With key "abd" and entries "abc", "abca", "abe":
// "abc" matches 2 bytes and is smaller; "abca" keeps 3 > 2 bytes and is skipped; "abe" keeps 2 and
// its 'e' is above 'd', so the answer is not found at first + 2.
IoResult<TermOrdinal> SSTableDictionary::term_ord(std::span<const std::uint8_t> key) const {
  auto located = index_.locate_with_key(key);
  if (!located) return tl::unexpected(located.error());
  if (!*located) return TermOrdinal{false, ~std::uint64_t{0}};
  const BlockLocation& location = (*located)->second;
  auto bytes = read_range(location.start, location.end);
  if (!bytes) return tl::unexpected(bytes.error());
  BlockReader reader(std::move(*bytes));
  auto has = reader.read_block();
  if (!has) return tl::unexpected(has.error());
  const std::uint64_t first = location.first_ordinal;
  // An empty run, as in a table without keys: the key would go at the block's first ordinal.
  if (!*has) return TermOrdinal{false, first};
  ByteView cursor = reader.block();
  BlockValues values;
  if (auto s = read_block_values(kind_, cursor, values); !s) return tl::unexpected(s.error());

  // Compare incrementally: `matched` leading bytes of `key` equal the previous entry's.
  std::size_t matched = 0;
  std::uint64_t count = 0;
  std::uint64_t previous_len = 0;
  KeyEntry entry;
  while (true) {
    auto more = read_key_entry(cursor, entry);
    if (!more) return tl::unexpected(more.error());
    // Every key in the block is smaller. This happens when the index's last key lies above the
    // block's real one, or with a single block, which the index returns for any key. The result is
    // then the ordinal just after the block.
    if (!*more) return TermOrdinal{false, first + count};
    // An entry cannot keep more bytes than the previous key had; for the first entry that means
    // none.
    if (entry.keep > previous_len) return fail_corrupt();
    previous_len = entry.keep + entry.suffix.size();
    // The entry shares with its smaller predecessor the very byte where that one fell below the
    // key, so it is smaller too and `matched` stays valid.
    if (entry.keep > matched) {
      ++count;
      continue;
    }
    // The entry leaves its predecessor at a byte the key still shares with it. As keys ascend,
    // that byte is greater than the key's, so the entry is the first greater key.
    if (entry.keep < matched) return TermOrdinal{false, first + count};
    // Here keep equals matched, so the suffix lines up with the unmatched rest of the key.
    const std::size_t n = std::min<std::size_t>(entry.suffix.size(), key.size() - matched);
    bool smaller = false;
    std::size_t i = 0;
    for (; i < n; ++i) {
      const std::uint8_t s = entry.suffix[i], k = key[matched + i];
      if (s > k) {
        matched += i;
        return TermOrdinal{false, first + count};
      }
      if (s < k) {
        smaller = true;
        break;
      }
    }
    matched += i;
    if (smaller) {
      ++count;
      continue;
    }
    // The entry starts with the whole key: the same length is a hit, a longer entry is the first
    // greater key.
    if (matched == key.size()) {
      return TermOrdinal{entry.keep + entry.suffix.size() == key.size(), first + count};
    }
    ++count;  // the entry is a proper prefix of the key
  }
}

// Replays entries from the block's first key until the ordinal is reached, since a key can only be
// built from the one before. `out` serves as the working key, so after false or an error it may
// hold some other key or a partial walk.
IoResult<bool> SSTableDictionary::ord_to_term(std::uint64_t ordinal, std::vector<std::uint8_t>& out) const {
  auto located = index_.locate_with_ord(ordinal);
  if (!located) return tl::unexpected(located.error());
  if (!*located) return false;
  const BlockLocation& location = (*located)->second;
  auto bytes = read_range(location.start, location.end);
  if (!bytes) return tl::unexpected(bytes.error());
  BlockReader reader(std::move(*bytes));
  auto has = reader.read_block();
  if (!has) return tl::unexpected(has.error());
  if (!*has) return false;
  ByteView cursor = reader.block();
  BlockValues values;
  if (auto s = read_block_values(kind_, cursor, values); !s) return tl::unexpected(s.error());
  out.clear();
  KeyEntry entry;
  for (std::uint64_t current = location.first_ordinal;; ++current) {
    auto more = read_key_entry(cursor, entry);
    if (!more) return tl::unexpected(more.error());
    // The index gives the last block even for ordinals beyond it, so a too large ordinal shows up
    // here, when the entries run out.
    if (!*more) return false;
    if (auto s = apply_key_entry(entry, out); !s) return tl::unexpected(s.error());
    if (current == ordinal) return true;
  }
}

// Keeps one block open across ordinals. For 5, 5, 7, 6 in a block starting at 4: the first 5
// decodes 4 and 5, the repeat reuses the key, 7 decodes 6 and 7, and 6 reopens the block and
// decodes from 4 again.
IoStatus SSTableDictionary::ords_to_terms(std::span<const std::uint64_t> ordinals, const TermVisitor& visit) const {
  // The block being walked: its number, its first ordinal, and the last key read from it.
  std::optional<std::uint64_t> block_number;
  std::uint64_t first_ordinal = 0;
  std::optional<BlockReader> reader;
  ByteView cursor;
  bool ended = false;  // no more keys in the block
  std::optional<std::uint64_t> current;
  std::vector<std::uint8_t> key;
  BlockValues values;
  KeyEntry entry;
  std::vector<std::uint8_t> single;
  for (std::size_t i = 0; i < ordinals.size(); ++i) {
    const std::uint64_t ordinal = ordinals[i];
    auto located = index_.locate_with_ord(ordinal);
    if (!located) return tl::unexpected(located.error());
    if (!*located) continue;
    const auto& [number, location] = **located;
    if (ordinal < location.first_ordinal) {
      // Only a damaged index names such a block: looked up alone, exactly as ord_to_term does.
      auto found = ord_to_term(ordinal, single);
      if (!found) return tl::unexpected(found.error());
      if (*found) visit(i, single);
      continue;
    }
    // Entries decode only forwards, so a key already passed needs the block reopened. An equal
    // ordinal does not, as `key` still holds it.
    if (!block_number || *block_number != number || (current && *current > ordinal)) {
      block_number.reset();
      auto bytes = read_range(location.start, location.end);
      if (!bytes) return tl::unexpected(bytes.error());
      reader.emplace(std::move(*bytes));
      auto has = reader->read_block();
      if (!has) return tl::unexpected(has.error());
      ended = !*has;
      if (!ended) {
        cursor = reader->block();
        if (auto s = read_block_values(kind_, cursor, values); !s) return tl::unexpected(s.error());
      }
      block_number = number;
      first_ordinal = location.first_ordinal;
      // No key is decoded yet; the first one read will take first_ordinal.
      current.reset();
      key.clear();
    }
    while (!ended && (!current || *current < ordinal)) {
      auto more = read_key_entry(cursor, entry);
      if (!more) return tl::unexpected(more.error());
      if (!*more) {
        // `current` and `key` stay at the block's last key, so further ordinals beyond it are
        // passed over without another read.
        ended = true;
        break;
      }
      if (auto s = apply_key_entry(entry, key); !s) return tl::unexpected(s.error());
      current = current ? *current + 1 : first_ordinal;
    }
    // Unequal when the block ended early. The visitor gets a view of `key`, which later ordinals
    // overwrite, so it must copy what it wants to keep.
    if (current && *current == ordinal) visit(i, key);
  }
  return {};
}

// Starts out done, so advance answers false without touching the reader.
SSTableStreamer SSTableStreamer::empty() {
  SSTableStreamer streamer(BlockReader(OwnedBytes::empty()), ValueKind::None, {}, {}, std::nullopt);
  streamer.done_ = true;
  return streamer;
}

// Picks the byte range from the blocks holding the bounds. Keys outside the bounds can still lie
// in the first and last block; the streamer filters those.
IoResult<SSTableStreamer> SSTableDictionary::stream_range(const Bound& lower, const Bound& upper,
                                                          std::optional<std::uint64_t> limit) const {
  const bool has_lower = lower.kind != Bound::Kind::Unbounded;
  std::uint64_t start = 0;
  std::optional<LocatedBlock> lower_block;
  if (has_lower) {
    auto located = index_.locate_with_key(lower.key);
    if (!located) return tl::unexpected(located.error());
    // Every block's last key is below the lower bound.
    if (!*located) return SSTableStreamer::empty();
    lower_block = *located;
    start = lower_block->second.start;
  }
  std::optional<std::uint64_t> end_block;
  if (upper.kind != Bound::Kind::Unbounded) {
    auto located = index_.locate_with_key(upper.key);
    if (!located) return tl::unexpected(located.error());
    // If no block reaches the upper bound, end_block stays unset and the range runs to the end of
    // the data.
    if (*located) end_block = (*located)->first;
  }
  if (limit) {
    // The first matching key has at most the first ordinal of the block after the lower one. If
    // that block starts at ordinal 100 and the limit is 10, the wanted keys end by 109, and
    // reading through the block of ordinal 110 is enough. Without such a block there is nothing to
    // cap.
    const std::uint64_t c = has_lower ? lower_block->first + 1 : 0;
    if (const auto block_c = index_.block(c)) {
      auto capped = index_.locate_with_ord(block_c->first_ordinal + *limit);
      if (!capped) return tl::unexpected(capped.error());
      if (*capped) end_block = end_block ? std::min(*end_block, (*capped)->first) : (*capped)->first;
    }
  }
  std::uint64_t end = data_.len();
  if (end_block) {
    const auto location = index_.block(*end_block);
    if (!location) return fail_corrupt();
    end = location->end;
  }
  // An upper bound below the lower one's block: nothing lies between them.
  if (end < start) return SSTableStreamer::empty();
  auto bytes = read_range(start, end);
  if (!bytes) return tl::unexpected(bytes.error());
  std::optional<std::uint64_t> ordinal;
  // One less than the first ordinal, because advance increments before use. For 0 it stays empty,
  // and the first key then becomes 0.
  if (has_lower && lower_block->second.first_ordinal > 0) ordinal = lower_block->second.first_ordinal - 1;
  return SSTableStreamer(BlockReader(std::move(*bytes)), kind_, lower, upper, ordinal);
}

// Loops over entries, opening the next block whenever one runs out, until a key passes both
// bounds. Errors set done_ before returning, so later calls answer false.
IoResult<bool> SSTableStreamer::advance() {
  while (!done_) {
    KeyEntry entry;
    bool have_entry = false;
    if (in_block_) {
      auto more = read_key_entry(cursor_, entry);
      if (!more) {
        done_ = true;
        return tl::unexpected(more.error());
      }
      have_entry = *more;
    }
    if (!have_entry) {
      auto has = reader_.read_block();
      if (!has) {
        done_ = true;
        return tl::unexpected(has.error());
      }
      if (!*has) {
        done_ = true;
        return false;
      }
      cursor_ = reader_.block();
      if (auto s = read_block_values(kind_, cursor_, values_); !s) {
        done_ = true;
        return tl::unexpected(s.error());
      }
      in_block_ = true;
      index_in_block_ = 0;
      // Prefixes do not reach across blocks, so the previous block's key must go.
      key_.clear();
      continue;
    }
    if (auto s = apply_key_entry(entry, key_); !s) {
      done_ = true;
      return tl::unexpected(s.error());
    }
    // The first entry of a block is index 0; later ones move it on.
    if (ordinal_) {
      ++*ordinal_;
    } else {
      ordinal_ = 0;
    }
    const std::size_t this_index = index_in_block_++;
    // value() indexes ranges by this position, so a block with fewer ranges than keys is refused
    // before the key is handed out.
    if (kind_ == ValueKind::Range && this_index >= values_.ranges.size()) {
      done_ = true;
      return fail_corrupt();
    }
    if (lower_.kind != Bound::Kind::Unbounded) {
      const int c = compare(lower_.key, key_);
      if (c > 0 || (c == 0 && lower_.kind == Bound::Kind::Excluded)) continue;
      // Keys ascend, so once one passes, the later ones do too and need no comparison.
      lower_ = Bound::unbounded();
    }
    if (upper_.kind != Bound::Kind::Unbounded) {
      const int c = compare(key_, upper_.key);
      if (c > 0 || (c == 0 && upper_.kind == Bound::Kind::Excluded)) {
        // All later keys are greater still, so the stream ends without reading the rest.
        done_ = true;
        return false;
      }
    }
    current_index_ = this_index;
    return true;
  }
  return false;
}

}  // namespace quarrix::sstable
