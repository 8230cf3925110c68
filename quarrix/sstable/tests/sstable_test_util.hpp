#pragma once
// Helpers shared by the table tests: writing tables into memory and opening them.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "quarrix/sstable/sstable_dictionary.hpp"
#include "quarrix/sstable/sstable_writer.hpp"

namespace quarrix::sstable::fixtures {

using ByteVec = std::vector<std::uint8_t>;

inline std::span<const std::uint8_t> key_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Keys with values in order; the values are ignored for tables without values.
inline ByteVec write_table(const std::map<std::string, ValueRange>& keys, ValueKind kind, std::uint32_t version = 3) {
  ByteVec out;
  VecSink sink(out);
  SSTableWriter writer(sink, kind, version);
  for (const auto& [key, range] : keys) {
    auto status = kind == ValueKind::Range ? writer.insert(key_of(key), range) : writer.insert(key_of(key));
    EXPECT_TRUE(status);
  }
  EXPECT_TRUE(writer.finish());
  return out;
}

inline ByteVec write_keys(const std::vector<std::string>& keys, std::uint32_t version = 3) {
  ByteVec out;
  VecSink sink(out);
  SSTableWriter writer(sink, ValueKind::None, version);
  for (const auto& key : keys) EXPECT_TRUE(writer.insert(key));
  EXPECT_TRUE(writer.finish());
  return out;
}

inline IoResult<std::shared_ptr<const SSTableDictionary>> open_table(const ByteVec& bytes,
                                                                    ValueKind kind = ValueKind::None) {
  return SSTableDictionary::open(FileSlice(OwnedBytes(bytes)), kind);
}

// Keys over a small alphabet so that neighbours share prefixes; consecutive ranges as values.
inline std::map<std::string, ValueRange> random_keys(std::mt19937& rng, std::size_t n, std::size_t max_len) {
  std::map<std::string, ValueRange> keys;
  while (keys.size() < n) {
    std::string key(rng() % (max_len + 1), '\0');
    for (auto& c : key) c = static_cast<char>("abcd\xff\x00"[rng() % 6]);
    keys.emplace(key, ValueRange{});
  }
  std::uint64_t at = 0;
  for (auto& [key, range] : keys) {
    const std::uint64_t len = rng() % 300;
    range = {at, at + len};
    at += len;
  }
  return keys;
}

// What a batch of ordinal lookups gives: the key of each ordinal found (none when not found), or
// the error text that stopped it.
struct OrdLookups {
  std::vector<std::optional<std::string>> keys;
  std::string error;
  friend bool operator==(const OrdLookups&, const OrdLookups&) = default;
  friend void PrintTo(const OrdLookups& l, std::ostream* os) {
    *os << "error '" << l.error << "' keys";
    for (const auto& key : l.keys) *os << " " << (key ? "'" + *key + "'" : std::string("none"));
  }
};

inline OrdLookups lookups_one_by_one(const SSTableDictionary& dict, const std::vector<std::uint64_t>& ordinals) {
  OrdLookups out;
  out.keys.resize(ordinals.size());
  ByteVec buffer;
  for (std::size_t i = 0; i < ordinals.size(); ++i) {
    auto found = dict.ord_to_term(ordinals[i], buffer);
    if (!found) {
      out.error = found.error().text();
      break;
    }
    if (*found) out.keys[i] = std::string(buffer.begin(), buffer.end());
  }
  return out;
}

inline OrdLookups lookups_in_one_pass(const SSTableDictionary& dict, const std::vector<std::uint64_t>& ordinals) {
  OrdLookups out;
  out.keys.resize(ordinals.size());
  auto status = dict.ords_to_terms(ordinals, [&](std::size_t i, std::span<const std::uint8_t> key) {
    out.keys[i] = std::string(key.begin(), key.end());
  });
  if (!status) out.error = status.error().text();
  return out;
}

}  // namespace quarrix::sstable::fixtures
