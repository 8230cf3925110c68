#pragma once
// What a segment writer indexes into: one term table shared by all fields (entries in its own arena),
// a second arena for the postings byte lists, and the ids handed to JSON paths in order of first use.

#include <cstdint>
#include <string>
#include <unordered_map>

#include "quarrix/stacker/arena_hash_map.hpp"
#include "quarrix/stacker/memory_arena.hpp"

namespace quarrix {

struct IndexingArenas {
  explicit IndexingArenas(std::size_t term_table_capacity = 1 << 16) : term_table(term_table_capacity) {}

  stacker::SharedArenaHashMap term_table;
  stacker::MemoryArena table_arena;
  stacker::MemoryArena postings_arena;
  // JSON path text (segments joined by 0x01) to its unordered path id: 0, 1, 2, ... by first appearance.
  std::unordered_map<std::string, std::uint32_t> json_path_ids;

  std::uint32_t json_path_id(const std::string& path) {
    auto [it, inserted] = json_path_ids.try_emplace(path, static_cast<std::uint32_t>(json_path_ids.size()));
    return it->second;
  }

  std::size_t mem_usage() const {
    return term_table.mem_usage() + table_arena.mem_usage() + postings_arena.mem_usage();
  }
};

}  // namespace quarrix
