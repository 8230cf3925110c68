#pragma once
// The latest term lookups of the calling thread, by dictionary and key. A query looks each of its terms
// up in every segment more than once (for the statistics of its scores, then for its scorer, and again
// when it is counted), and a lookup walks the transducer map and decodes a term-info block. A
// dictionary never changes once open and each open one has its own identity, so an entry can only be
// found again by the dictionary that stored it.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "quarrix/src/termdict/term_info.hpp"

namespace quarrix {

class RecentTermLookups {
 public:
  static constexpr std::size_t kSlots = 64;
  static constexpr std::size_t kMaxKeyLen = 40;  // longer keys are not kept

  // A fresh identity for an opened dictionary; never 0, which marks an empty slot.
  static std::uint64_t new_identity();
  // This thread's lookups.
  static RecentTermLookups& of_this_thread();

  // The stored lookup of `key` in dictionary `identity` (the term's information, or none when it is
  // missing), or nullptr when it is not kept.
  const std::optional<TermInfo>* find(std::uint64_t identity, std::span<const std::uint8_t> key) const;
  void store(std::uint64_t identity, std::span<const std::uint8_t> key, const std::optional<TermInfo>& info);

 private:
  struct Slot {
    std::uint64_t identity = 0;
    std::uint8_t key_len = 0;
    std::array<std::uint8_t, kMaxKeyLen> key{};
    std::optional<TermInfo> info;
  };
  static std::size_t slot_of(std::uint64_t identity, std::span<const std::uint8_t> key);

  std::array<Slot, kSlots> slots_{};
};

}  // namespace quarrix
