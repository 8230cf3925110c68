#pragma once
// The one-byte fieldnorm id of a field length, and the length each id stands for. Ids 0..40 are the
// lengths themselves; from 41 on the ids come in groups of eight whose step doubles group by group.

#include <array>
#include <cstdint>

namespace quarrix {

namespace fieldnorm_detail {
constexpr std::array<std::uint32_t, 256> make_fieldnorm_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t id = 0; id < 256; ++id) {
    if (id <= 40) {
      table[id] = id;
      continue;
    }
    const std::uint64_t g = (id - 41) / 8;
    const std::uint64_t j = (id - 41) % 8;
    table[id] = static_cast<std::uint32_t>(40 + 16 * ((std::uint64_t{1} << g) - 1) + (j + 1) * (std::uint64_t{1} << (g + 1)));
  }
  return table;
}
}  // namespace fieldnorm_detail

inline constexpr std::array<std::uint32_t, 256> kFieldNormTable = fieldnorm_detail::make_fieldnorm_table();

inline constexpr std::uint32_t length_of_fieldnorm_id(std::uint8_t id) { return kFieldNormTable[id]; }

// The largest id whose length is at most `length`: eight halving steps over the table.
inline constexpr std::uint8_t fieldnorm_id_of_length(std::uint32_t length) {
  std::uint32_t id = 0;
  for (std::uint32_t step = 128; step > 0; step /= 2) {
    if (kFieldNormTable[id + step] <= length) id += step;
  }
  return static_cast<std::uint8_t>(id);
}

}  // namespace quarrix
