#pragma once
// The term dictionary of one field: a finite-state-transducer map from term key bytes to the term's
// ordinal, followed by the term-info store, the u64 store length and the u32 version (always 1).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/fst/builder.hpp"
#include "platform/fst/map.hpp"
#include "quarrix/common/file_slice.hpp"
#include "quarrix/src/error/io_error.hpp"
#include "quarrix/src/termdict/recent_term_lookups.hpp"
#include "quarrix/src/termdict/term_info_store.hpp"

namespace quarrix {

inline constexpr std::uint32_t kTermDictionaryVersion = 1;

// The word that closes a field's dictionary sub-file; only the map layout (1) is read by this engine.
enum class DictionaryType : std::uint32_t { Fst = 1, SSTable = 2 };
const char* dictionary_type_name(std::uint32_t type);

// One bound of a key range: absent, inclusive or exclusive.
struct KeyBound {
  enum class Kind { Unbounded, Included, Excluded };
  Kind kind = Kind::Unbounded;
  std::vector<std::uint8_t> key;
  static KeyBound unbounded() { return {}; }
  static KeyBound included(std::span<const std::uint8_t> k) { return {Kind::Included, {k.begin(), k.end()}}; }
  static KeyBound excluded(std::span<const std::uint8_t> k) { return {Kind::Excluded, {k.begin(), k.end()}}; }
};

// (key, ordinal) pairs of a dictionary in ascending key order.
class TermStreamer {
 public:
  // True when a pair is ready; false at the end; an error when the map bytes are damaged.
  IoResult<bool> advance();
  std::span<const std::uint8_t> key() const { return stream_.key(); }
  std::uint64_t term_ord() const { return stream_.value(); }

 private:
  friend class TermDictionary;
  explicit TermStreamer(plat::fst::Stream stream) : stream_(std::move(stream)) {}
  plat::fst::Stream stream_;
};

class TermDictionary {
 public:
  // `slice` is the dictionary sub-file without its trailing dictionary-type word.
  static IoResult<TermDictionary> open(const FileSlice& slice);
  // The bytes of a dictionary without terms, ready for `open`.
  static FileSlice empty_file();
  // The same bytes, built once per process on first use and shared.
  static const FileSlice& shared_empty_file();
  // A field's whole dictionary sub-file: reads and removes the trailing u32 dictionary type, then
  // opens the rest when the type is 1.
  static IoResult<TermDictionary> open_typed(const FileSlice& sub_file);

  std::uint64_t num_terms() const { return store_.num_terms(); }
  IoResult<std::optional<std::uint64_t>> term_ord(std::span<const std::uint8_t> key) const;
  // The term's information; the latest lookups of the calling thread are kept (RecentTermLookups).
  IoResult<std::optional<TermInfo>> get(std::span<const std::uint8_t> key) const;
  IoResult<TermInfo> term_info_from_ord(std::uint64_t ord) const { return store_.get(ord); }
  TermStreamer range(const KeyBound& lower, const KeyBound& upper) const;
  // The keys within the bounds that `automaton` accepts; subtrees it can no longer accept are skipped.
  TermStreamer search(std::shared_ptr<const plat::fst::Automaton> automaton, const KeyBound& lower,
                      const KeyBound& upper) const;

 private:
  TermDictionary(plat::fst::Map map, TermInfoStore store)
      : map_(std::move(map)), store_(std::move(store)), identity_(RecentTermLookups::new_identity()) {}

  plat::fst::Map map_;
  TermInfoStore store_;
  std::uint64_t identity_;
};

// Writes a dictionary sub-file (without the dictionary-type word): keys in strictly ascending order,
// each with its TermInfo; the key's ordinal is its insertion rank.
class TermDictionaryBuilder {
 public:
  static IoResult<TermDictionaryBuilder> create();
  IoStatus insert(std::span<const std::uint8_t> key, const TermInfo& info);
  IoResult<std::vector<std::uint8_t>> finish() &&;

 private:
  TermDictionaryBuilder(std::unique_ptr<std::vector<std::uint8_t>> bytes,
                        std::unique_ptr<plat::fst::VectorSink> sink, plat::fst::MapBuilder map)
      : bytes_(std::move(bytes)), sink_(std::move(sink)), map_(std::move(map)) {}

  std::unique_ptr<std::vector<std::uint8_t>> bytes_;
  std::unique_ptr<plat::fst::VectorSink> sink_;
  plat::fst::MapBuilder map_;
  TermInfoStoreWriter store_;
  std::uint64_t next_ord_ = 0;
};

}  // namespace quarrix
