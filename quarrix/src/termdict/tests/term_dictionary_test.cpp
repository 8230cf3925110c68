/*
 * Checks the term dictionary from the outside: what is built must read back by ordinal, by key and
 * by range, and damaged input must end in an error or an answer. Most tests follow one path, from
 * `sample_infos` through `build` to `open_bytes`, then compare lookups with the infos they started
 * from. The damage tests patch single fields of a good file at offsets worked out from its layout:
 * map, term info store, then a 12-byte footer with the store's length and the version. Those
 * offsets must change together with the format.
 */
#include "quarrix/src/termdict/term_dictionary.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace quarrix {
namespace {

// The span only borrows the string. A temporary argument therefore lasts just until the end of the
// full expression, which is enough for a direct lookup but not for a stored span.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Zero padding makes byte order equal numeric order, so k000009 sorts before k000010 and the
// builder, which refuses keys out of order, accepts them by rising `i`. This holds up to 999999.
std::string key_of(std::uint64_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "k%06llu", static_cast<unsigned long long>(i));
  return buf;
}

// Term infos laid out without gaps, with uneven sizes so that every field width is exercised.
std::vector<TermInfo> sample_infos(std::uint64_t n, std::uint64_t postings_base, std::uint64_t positions_base) {
  std::vector<TermInfo> infos;
  std::uint64_t p = postings_base, q = positions_base;
  for (std::uint64_t i = 0; i < n; ++i) {
    TermInfo t;
    // Every fifth term gets a frequency above 4000000000, which needs all 32 bits yet stays below
    // the u32 limit; term 1 gets 7919 + 1 = 7920.
    t.doc_freq = static_cast<std::uint32_t>((i * 7919) % 100000 + (i % 5 == 0 ? 4000000000u : 1));
    // Empty ranges are included: term 0 has no postings and every third term no positions. Term 2
    // gets 74 and 106 bytes.
    const std::uint64_t plen = (i * 37) % 1000, qlen = i % 3 == 0 ? 0 : (i * 53) % 70000;
    t.postings_range = {p, p + plen};
    t.positions_range = {q, q + qlen};
    p += plen;
    q += qlen;
    infos.push_back(t);
  }
  return infos;
}

std::vector<std::uint8_t> build(const std::vector<TermInfo>& infos) {
  auto builder = TermDictionaryBuilder::create();
  EXPECT_TRUE(builder.has_value());
  for (std::uint64_t i = 0; i < infos.size(); ++i) {
    const std::string key = key_of(i);
    EXPECT_TRUE(builder->insert(bytes_of(key), infos[i]).has_value());
  }
  auto bytes = std::move(*builder).finish();
  EXPECT_TRUE(bytes.has_value());
  return *bytes;
}

// For bytes expected to open. Tests that expect a refusal call `TermDictionary::open` themselves
// and inspect the error.
TermDictionary open_bytes(std::vector<std::uint8_t> bytes) {
  auto dict = TermDictionary::open(FileSlice(OwnedBytes(std::move(bytes))));
  EXPECT_TRUE(dict.has_value()) << (dict ? "" : dict.error().message());
  return std::move(*dict);
}

// 513 terms: two full blocks and a last block holding one term, so block starts (0, 256, 512), the
// last term of a full block and a single-term block with its closing entry are all read back.
TEST(TermDictionary, EveryOrdinalAndKeyReadsBackItsTermInfo) {
  // A base above 2^40 gives starts that do not fit 32 bits, while the differences inside a block
  // stay small.
  const auto infos = sample_infos(513, (std::uint64_t{1} << 40) + 3, 17);
  const TermDictionary dict = open_bytes(build(infos));
  ASSERT_EQ(dict.num_terms(), 513u);
  for (std::uint64_t i = 0; i < infos.size(); ++i) {
    auto info = dict.term_info_from_ord(i);
    ASSERT_TRUE(info.has_value()) << i;
    EXPECT_EQ(*info, infos[i]) << "ordinal " << i;
    const std::string key = key_of(i);
    auto ord = dict.term_ord(bytes_of(key));
    ASSERT_TRUE(ord.has_value());
    EXPECT_EQ(*ord, std::optional<std::uint64_t>(i));
  }
  auto by_key = dict.get(bytes_of(key_of(300)));
  // Two layers are tested: the lookup did not fail, and it found the key.
  ASSERT_TRUE(by_key && *by_key);
  EXPECT_EQ(**by_key, infos[300]);
  // An absent key is a success holding no value, not an error. This one sorts between k000300 and
  // k000301, and "a" below sorts before all keys.
  EXPECT_EQ(*dict.term_ord(bytes_of(std::string("k000300x"))), std::nullopt);
  EXPECT_EQ(*dict.get(bytes_of(std::string("a"))), std::nullopt);
  EXPECT_FALSE(dict.term_info_from_ord(513).has_value());
}

TEST(TermDictionary, RangeStreamsHonourEachBoundKind) {
  const auto infos = sample_infos(10, 0, 0);
  const TermDictionary dict = open_bytes(build(infos));
  // Named strings, so that the spans given to the bounds stay valid while the cases run.
  const std::string k2 = key_of(2), k5 = key_of(5);
  struct Case {
    KeyBound lower, upper;
    std::vector<std::uint64_t> ords;
  };
  const std::vector<Case> cases = {
      {KeyBound::unbounded(), KeyBound::unbounded(), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {KeyBound::included(bytes_of(k2)), KeyBound::included(bytes_of(k5)), {2, 3, 4, 5}},
      {KeyBound::excluded(bytes_of(k2)), KeyBound::excluded(bytes_of(k5)), {3, 4}},
      {KeyBound::unbounded(), KeyBound::excluded(bytes_of(k2)), {0, 1}},
      {KeyBound::excluded(bytes_of(k5)), KeyBound::included(bytes_of(k2)), {}},
  };
  // In the last case the lower bound lies above the upper one, which must give an empty stream
  // rather than an error.
  for (std::size_t c = 0; c < cases.size(); ++c) {
    TermStreamer stream = dict.range(cases[c].lower, cases[c].upper);
    std::vector<std::uint64_t> got;
    while (true) {
      auto more = stream.advance();
      ASSERT_TRUE(more.has_value());
      if (!*more) break;
      // Key and ordinal are advanced separately from the caller's view, so they are checked
      // against each other at each step.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream.key().data()), stream.key().size()),
                key_of(stream.term_ord()));
      got.push_back(stream.term_ord());
    }
    EXPECT_EQ(got, cases[c].ords) << "case " << c;
  }
}

TEST(TermDictionary, EmptyFileOpensWithoutTerms) {
  auto dict = TermDictionary::open(TermDictionary::empty_file());
  ASSERT_TRUE(dict.has_value());
  EXPECT_EQ(dict->num_terms(), 0u);
  EXPECT_EQ(*dict->term_ord(bytes_of(std::string(""))), std::nullopt);
  EXPECT_EQ(*dict->get(bytes_of(std::string("a"))), std::nullopt);
  TermStreamer stream = dict->range(KeyBound::unbounded(), KeyBound::unbounded());
  EXPECT_EQ(stream.advance(), false);
  // 32 bytes of map, a 16-byte store header with no blocks behind it, and the 12-byte footer.
  EXPECT_EQ(TermDictionary::empty_file().len(), 32u + 16u + 12u);
}

TEST(TermDictionary, TypedSubFileNamesItsDictionaryType) {
  const std::vector<std::uint8_t> body = build(sample_infos(2, 0, 0));
  // Appends the type as four little-endian bytes after the complete dictionary; the three-byte
  // file below is too short to hold even that.
  auto with_type = [&](std::uint32_t type) {
    auto v = body;
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(type >> (8 * i)));
    return FileSlice(OwnedBytes(v));
  };
  auto ok = TermDictionary::open_typed(with_type(1));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->num_terms(), 2u);
  const std::vector<std::pair<FileSlice, std::string>> cases = {
      {with_type(2), "Unsupported dictionary type, compiled quarrix with Fst, but got SSTable"},
      {with_type(7), "Unsupported dictionary type, found 7"},
      {FileSlice(OwnedBytes(std::vector<std::uint8_t>{1, 0, 0})), "failed to fill whole buffer"},
  };
  for (const auto& [file, message] : cases) {
    auto dict = TermDictionary::open_typed(file);
    ASSERT_FALSE(dict.has_value());
    EXPECT_EQ(dict.error().message(), message);
  }
  // Same address on both calls: the empty file is one shared object, not a new one each time.
  EXPECT_EQ(&TermDictionary::shared_empty_file(), &TermDictionary::shared_empty_file());
  EXPECT_EQ(TermDictionary::open(TermDictionary::shared_empty_file())->num_terms(), 0u);
}

TEST(TermDictionary, BuilderRefusesWhatTheStoreCannotHold) {
  {
    auto builder = TermDictionaryBuilder::create();
    ASSERT_TRUE(builder->insert(bytes_of(std::string("b")), TermInfo{}).has_value());
    EXPECT_FALSE(builder->insert(bytes_of(std::string("a")), TermInfo{}).has_value());  // out of order
  }
  auto builder = TermDictionaryBuilder::create();
  // 2^33 does not fit the 4 bytes that block metadata has for the first term's length. The insert
  // still succeeds, because a block is packed only when it is full or at the end, so the error
  // appears in `finish`.
  const std::uint64_t big = std::uint64_t{1} << 33;
  ASSERT_TRUE(builder->insert(bytes_of(std::string("a")), TermInfo{1, {0, big}, {0, 0}}).has_value());
  auto bytes = std::move(*builder).finish();
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().message(), "assertion failed: num_bytes <= u32::MAX as usize");
}

// Overwrites eight bytes and keeps the file size; `at + 8` must not exceed `v.size()`.
void put_u64(std::vector<std::uint8_t>& v, std::size_t at, std::uint64_t x) { std::memcpy(v.data() + at, &x, 8); }

TEST(TermDictionary, DamagedFilesAreErrorsNotCrashes) {
  const std::vector<std::uint8_t> good = build(sample_infos(3, 0, 0));
  // Size minus footer minus store length gives the map's length, which is also where the store
  // begins. Two bytes of the length suffice while the store is under 64 KiB: here it has 16 bytes
  // of header, 39 of metadata and 10 of entries, 65 in all.
  const std::size_t map_len = good.size() - 12 - (good[good.size() - 12] | good[good.size() - 11] << 8);
  // A map without nodes, a valid store and footer, so the map header alone decides.
  const std::vector<std::uint8_t> empty = [] {
    const FileSlice s = TermDictionary::empty_file();
    auto b = s.read_bytes();
    return std::vector<std::uint8_t>(b->as_slice().begin(), b->as_slice().end());
  }();
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    IoErrorKind kind;
    std::string message_prefix;
  };
  std::vector<Case> cases;
  // One byte short of the footer.
  cases.push_back({"eleven bytes", std::vector<std::uint8_t>(11, 0), IoErrorKind::UnexpectedEof,
                   "failed to fill whole buffer"});
  {
    auto v = good;
    // The version fills the footer's last four bytes, so this is its low byte.
    v[v.size() - 4] = 2;
    cases.push_back({"version 2", v, IoErrorKind::Other, "Unsupported fst version, expected 1, found 2"});
  }
  {
    auto v = empty;
    v.erase(v.begin());  // map of 31 bytes
    cases.push_back({"31-byte map", v, IoErrorKind::InvalidData, "Fst data is corrupted: "});
  }
  {
    auto v = good;
    put_u64(v, 0, 3);
    cases.push_back({"map version 3", v, IoErrorKind::InvalidData, "Fst data is corrupted: "});
  }
  {
    auto v = good;
    // The root address is the last u64 of the map.
    put_u64(v, map_len - 8, 0);
    cases.push_back({"root address 0", v, IoErrorKind::InvalidData, "Fst data is corrupted: "});
  }
  {
    auto v = good;
    put_u64(v, v.size() - 12, v.size());
    cases.push_back({"store longer than file", v, IoErrorKind::InvalidData, ""});
  }
  {
    auto v = good;
    // The store's first u64 is its metadata length and the second its term count, so the next case
    // writes at `map_len + 8`.
    put_u64(v, map_len, 1u << 30);
    cases.push_back({"metadata longer than store", v, IoErrorKind::InvalidData, ""});
  }
  {
    auto v = good;
    put_u64(v, map_len + 8, 300);  // two blocks claimed, one block of metadata present
    cases.push_back({"term count past the metadata", v, IoErrorKind::InvalidData,
                     "Failed to deserialize terminfoblockmeta"});
  }
  for (const auto& c : cases) {
    auto dict = TermDictionary::open(FileSlice(OwnedBytes(c.bytes)));
    ASSERT_FALSE(dict.has_value()) << c.name;
    EXPECT_EQ(dict.error().kind(), c.kind) << c.name;
    // `rfind` with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(dict.error().message().rfind(c.message_prefix, 0), 0u) << c.name << ": " << dict.error().message();
  }
}

TEST(TermDictionary, DamagedBlockMetadataFailsTheLookupOnly) {
  const std::vector<std::uint8_t> good = build(sample_infos(5, 0, 0));
  const std::size_t map_len = good.size() - 12 - (good[good.size() - 12] | good[good.size() - 11] << 8);
  // Skips the map and the 16-byte store header to reach the first block's metadata, where bytes
  // 36, 37 and 38 hold the frequency, postings and positions widths.
  const std::size_t meta_at = map_len + 16;
  {
    auto v = good;
    v[meta_at + 37] = 57;  // postings width above 56
    const TermDictionary dict = open_bytes(v);
    EXPECT_TRUE(dict.term_info_from_ord(0).has_value());  // the reference term needs no width
    auto info = dict.term_info_from_ord(1);
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().message(), "assertion failed: num_bits <= 56");
  }
  {
    auto v = good;
    // The five terms pack into 19 entry bytes, far fewer than 1000. `open` does not look at block
    // offsets, so only the lookup fails.
    put_u64(v, meta_at, 1000);  // entries offset past the entries part
    const TermDictionary dict = open_bytes(v);
    EXPECT_FALSE(dict.term_info_from_ord(2).has_value());
  }
  {
    auto v = good;
    // An entry grows from 33 to 80 bits. For ordinal 2 the end would then start at bit 160, byte
    // 20, past the 19 bytes present, so that lookup fails.
    v[meta_at + 37] = 56;  // wider fields than written: reads stay in bounds and fail or decode
    const TermDictionary dict = open_bytes(v);
    for (std::uint64_t i = 0; i < 5; ++i) (void)dict.term_info_from_ord(i);
  }
}

// Every single damaged byte of a small dictionary: opening and every lookup answer or fail, never crash.
TEST(TermDictionary, AnySingleDamagedByteIsSurvived) {
  const std::vector<std::uint8_t> good = build(sample_infos(300, 5, 9));
  // Goes byte by byte through the first 200 positions and near the end, where headers and footer
  // lie, and in steps of 7 between them.
  for (std::size_t at = 0; at < good.size(); at += (at < 200 || at + 200 > good.size()) ? 1 : 7) {
    // XOR with a nonzero mask changes the byte for certain: all bits, the lowest or the highest.
    for (std::uint8_t flip : {0xFF, 0x01, 0x80}) {
      auto v = good;
      v[at] ^= flip;
      auto dict = TermDictionary::open(FileSlice(OwnedBytes(v)));
      // A refused file is a valid outcome; the lookups run only on what still opens.
      if (!dict) continue;
      for (std::uint64_t i = 0; i < 300; i += 13) {
        (void)dict->term_info_from_ord(i);
        (void)dict->get(bytes_of(key_of(i)));
      }
      TermStreamer stream = dict->range(KeyBound::unbounded(), KeyBound::unbounded());
      // The cap lies above the 300 real terms and ends the test even if a damaged map keeps the
      // stream going.
      for (int n = 0; n < 400; ++n) {
        auto more = stream.advance();
        if (!more || !*more) break;
        (void)dict->term_info_from_ord(stream.term_ord());
      }
    }
  }
}

}  // namespace
// Lookups are kept per thread by dictionary: two dictionaries holding the same keys with different
// information, read alternately, each give their own, and so do repeated lookups, missing keys and
// keys too long to be kept.
TEST(TermDictionary, RepeatedLookupsGiveEachDictionaryItsOwnInformation) {
  const auto first_infos = sample_infos(300, 5, 9);
  // Frequencies depend only on the index, so both dictionaries share them; the different bases
  // make the ranges tell a mixed-up answer apart.
  const auto second_infos = sample_infos(300, 1000, 77);
  const TermDictionary first = open_bytes(build(first_infos));
  const TermDictionary second = open_bytes(build(second_infos));
  // Later rounds repeat each lookup after the other dictionary has answered the same key.
  for (int round = 0; round < 3; ++round) {
    for (std::uint64_t i = 0; i < 300; i += 7) {
      const std::string key = key_of(i);
      EXPECT_EQ(**first.get(bytes_of(key)), first_infos[i]);
      EXPECT_EQ(**second.get(bytes_of(key)), second_infos[i]);
    }
    EXPECT_FALSE(*first.get(bytes_of("missing")));
    EXPECT_FALSE(*first.get(bytes_of(std::string(60, 'k'))));
  }
  auto builder = TermDictionaryBuilder::create();
  const std::string long_key(60, 'k');
  ASSERT_TRUE(builder->insert(bytes_of(long_key), first_infos[3]));
  const TermDictionary with_long = open_bytes(*std::move(*builder).finish());
  EXPECT_EQ(**with_long.get(bytes_of(long_key)), first_infos[3]);
  EXPECT_EQ(**with_long.get(bytes_of(long_key)), first_infos[3]);
  // This key was looked up in `first` and `second` but is absent here, and the long key is absent
  // from `first`; neither answer may carry over.
  EXPECT_FALSE(*with_long.get(bytes_of(key_of(3))));
  EXPECT_FALSE(*first.get(bytes_of(long_key)));
}

}  // namespace quarrix
