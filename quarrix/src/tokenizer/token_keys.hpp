#pragma once
// Tokens gathered a batch at a time for indexing: each token's text stored right after a copy of a
// fixed key prefix, so that the indexer can hash and store the whole key without copying it again.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace quarrix {

class TokenKeys {
 public:
  struct Entry {
    std::size_t at = 0;            // where the key (prefix and text) starts in bytes()
    std::size_t len = 0;           // prefix and text
    std::uint32_t position = 0;    // the token's position in its stream (wrapped to 32 bits)
    std::uint32_t position_length = 1;
  };

  void clear() {
    used_ = 0;
    entries_.clear();
  }
  std::span<const Entry> entries() const { return entries_; }
  const std::uint8_t* bytes() const { return bytes_.data(); }

  // Room for a key of `len` bytes (the prefix and the text), to be filled by the caller and then
  // registered by commit(): answers where to write.
  std::uint8_t* reserve(std::size_t len) {
    if (used_ + len > bytes_.size()) bytes_.resize(std::max(bytes_.size() * 2, used_ + len + 256));
    return bytes_.data() + used_;
  }
  void commit(std::size_t len, std::size_t position, std::size_t position_length) {
    entries_.push_back(Entry{used_, len, static_cast<std::uint32_t>(position),
                             static_cast<std::uint32_t>(position_length)});
    used_ += len;
  }
  // `prefix` followed by `text`, as one token at `position`.
  void push(std::span<const std::uint8_t> prefix, std::string_view text, std::size_t position,
            std::size_t position_length) {
    const std::size_t len = prefix.size() + text.size();
    std::uint8_t* out = reserve(len);
    if (!prefix.empty()) std::memcpy(out, prefix.data(), prefix.size());
    if (!text.empty()) std::memcpy(out + prefix.size(), text.data(), text.size());
    commit(len, position, position_length);
  }

 private:
  std::vector<std::uint8_t> bytes_;  // grows only; its first used_ bytes hold the keys
  std::size_t used_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace quarrix
