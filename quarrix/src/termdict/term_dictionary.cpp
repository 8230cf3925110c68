/*
 * Opens, queries and builds term dictionaries that map key bytes to an ordinal and the ordinal to
 * a TermInfo. The builder writes the map, the term-info store and a 12-byte footer, and open takes
 * them apart again from the end. A lookup with get tries the thread's recent lookups first, then
 * goes through the map and the store. Range and automaton searches stream keys with their ordinals
 * from the map alone.
 */
#include "quarrix/src/termdict/term_dictionary.hpp"

#include "quarrix/common/little_endian.hpp"

#include <stdexcept>

namespace quarrix {
namespace {

IoError map_error(const plat::Error& e) { return IoError::invalid_data("Fst data is corrupted: " + e.message()); }

}  // namespace

// Any value other than 1 yields "SSTable", so an unknown type has to be reported by its number, as
// open_typed does.
const char* dictionary_type_name(std::uint32_t type) { return type == 1 ? "Fst" : "SSTable"; }

IoResult<bool> TermStreamer::advance() {
  auto next = stream_.next();
  if (!next) return io_fail(map_error(next.error()));
  return *next;
}

IoResult<TermDictionary> TermDictionary::open(const FileSlice& slice) {
  if (slice.len() < 12) return io_fail(IoError::unexpected_eof());
  auto footer = slice.read_bytes_slice(slice.len() - 12, slice.len());
  if (!footer) return io_fail(footer.error());
  // The footer is a little-endian u64 store length followed by the u32 version. For a slice of 100
  // bytes and a store length of 30, the body has 88 bytes: the map takes 0 to 58 and the store 58
  // to 88.
  const std::uint64_t store_len = load_le(footer->data(), 8);
  const auto version = static_cast<std::uint32_t>(load_le(footer->data() + 8, 4));
  if (version != kTermDictionaryVersion) {
    return io_fail(IoError::other("Unsupported fst version, expected 1, found " + std::to_string(version)));
  }
  const std::size_t body_len = slice.len() - 12;
  // This check must come before the subtraction below, which is unsigned and would wrap around.
  if (store_len > body_len) return io_fail(IoError::invalid_data("term info store is longer than the dictionary"));
  const FileSlice map_slice = slice.slice(0, body_len - store_len);
  const FileSlice store_slice = slice.slice(body_len - store_len, body_len);

  auto map_bytes = map_slice.read_bytes();
  if (!map_bytes) return io_fail(map_bytes.error());
  auto owner = std::make_shared<OwnedBytes>(std::move(*map_bytes));
  // The map receives a view of the bytes together with their shared owner, so that the bytes can
  // live as long as the map that reads them.
  auto map = plat::fst::Map::open(owner->as_slice(), owner);
  if (!map) return io_fail(map_error(map.error()));
  auto store = TermInfoStore::open(store_slice);
  if (!store) return io_fail(store.error());
  return TermDictionary(std::move(*map), std::move(*store));
}

FileSlice TermDictionary::empty_file() {
  auto builder = TermDictionaryBuilder::create();
  // Nothing here depends on a file or on input, so a failure is treated as a programming error and
  // thrown instead of returned.
  if (!builder) throw std::logic_error("Creating a TermDictionaryBuilder in a Vec<u8> should never fail");
  auto bytes = std::move(*builder).finish();
  if (!bytes) throw std::logic_error("Writing in a Vec<u8> should never fail");
  return FileSlice(OwnedBytes(std::move(*bytes)));
}

const FileSlice& TermDictionary::shared_empty_file() {
  // Never destroyed: readers on other threads may still use it while the process exits.
  static const FileSlice* const file = new FileSlice(empty_file());
  return *file;
}

IoResult<TermDictionary> TermDictionary::open_typed(const FileSlice& sub_file) {
  if (sub_file.len() < 4) return io_fail(IoError::unexpected_eof());
  auto word = sub_file.read_bytes_slice(sub_file.len() - 4, sub_file.len());
  if (!word) return io_fail(word.error());
  const auto type = static_cast<std::uint32_t>(load_le(word->data(), 4));
  if (type == static_cast<std::uint32_t>(DictionaryType::SSTable)) {
    return io_fail(IoError::other(std::string("Unsupported dictionary type, compiled quarrix with ") +
                                  dictionary_type_name(1) + ", but got " + dictionary_type_name(type)));
  }
  if (type != static_cast<std::uint32_t>(DictionaryType::Fst)) {
    return io_fail(IoError::other("Unsupported dictionary type, found " + std::to_string(type)));
  }
  // Cutting off the type word leaves the 12-byte footer at the end, where open looks for it.
  return open(sub_file.slice(0, sub_file.len() - 4));
}

// A key that is not in the dictionary gives an empty optional; an error means the map bytes could
// not be followed.
IoResult<std::optional<std::uint64_t>> TermDictionary::term_ord(std::span<const std::uint8_t> key) const {
  auto ord = map_.get(key);
  if (!ord) return io_fail(map_error(ord.error()));
  return *ord;
}

IoResult<std::optional<TermInfo>> TermDictionary::get(std::span<const std::uint8_t> key) const {
  RecentTermLookups& recent = RecentTermLookups::of_this_thread();
  if (const std::optional<TermInfo>* kept = recent.find(identity_, key)) return *kept;
  auto ord = term_ord(key);
  if (!ord) return io_fail(ord.error());
  std::optional<TermInfo> found;
  if (*ord) {
    auto info = store_.get(**ord);
    if (!info) return io_fail(info.error());
    found = *info;
  }
  // A missing term is stored too, as an empty optional, so asking for it again skips the map.
  // Errors return earlier and are not kept, so the next call tries again.
  recent.store(identity_, key, found);
  return found;
}

namespace {

// An unbounded side adds no condition. Included "b" with excluded "d" lets "b" and "c" through but
// not "d".
void apply_bounds(plat::fst::StreamBuilder& builder, const KeyBound& lower, const KeyBound& upper) {
  if (lower.kind == KeyBound::Kind::Included) builder.ge(std::span<const std::uint8_t>(lower.key));
  if (lower.kind == KeyBound::Kind::Excluded) builder.gt(std::span<const std::uint8_t>(lower.key));
  if (upper.kind == KeyBound::Kind::Included) builder.le(std::span<const std::uint8_t>(upper.key));
  if (upper.kind == KeyBound::Kind::Excluded) builder.lt(std::span<const std::uint8_t>(upper.key));
}

}  // namespace

TermStreamer TermDictionary::search(std::shared_ptr<const plat::fst::Automaton> automaton, const KeyBound& lower,
                                    const KeyBound& upper) const {
  auto builder = map_.search(std::move(automaton));
  apply_bounds(builder, lower, upper);
  return TermStreamer(builder.into_stream());
}

TermStreamer TermDictionary::range(const KeyBound& lower, const KeyBound& upper) const {
  auto builder = map_.range();
  if (lower.kind == KeyBound::Kind::Included) builder.ge(std::span<const std::uint8_t>(lower.key));
  if (lower.kind == KeyBound::Kind::Excluded) builder.gt(std::span<const std::uint8_t>(lower.key));
  if (upper.kind == KeyBound::Kind::Included) builder.le(std::span<const std::uint8_t>(upper.key));
  if (upper.kind == KeyBound::Kind::Excluded) builder.lt(std::span<const std::uint8_t>(upper.key));
  return TermStreamer(builder.into_stream());
}

IoResult<TermDictionaryBuilder> TermDictionaryBuilder::create() {
  // The sink is made over *bytes and the map builder over *sink. Both live on the heap so that
  // their addresses stay the same when the finished TermDictionaryBuilder is moved.
  auto bytes = std::make_unique<std::vector<std::uint8_t>>();
  auto sink = std::make_unique<plat::fst::VectorSink>(*bytes);
  // A registry of 2^14 nodes keeps most of the suffix sharing of a larger one at a fraction of its
  // memory and allocation cost (the dictionary is a small part of a segment).
  auto map = plat::fst::MapBuilder::create(*sink, plat::fst::BuilderOptions{std::size_t{1} << 14});
  if (!map) return io_fail(IoError::other(map.error().message()));
  return TermDictionaryBuilder(std::move(bytes), std::move(sink), std::move(*map));
}

IoStatus TermDictionaryBuilder::insert(std::span<const std::uint8_t> key, const TermInfo& info) {
  // The map goes first because it may refuse the key. Returning here leaves the store and
  // next_ord_ untouched, so ordinal n still belongs to the n-th TermInfo.
  if (auto st = map_.insert(key, next_ord_); !st) return io_fail(IoError(IoErrorKind::InvalidInput, st.error().message()));
  store_.write_term_info(info);
  ++next_ord_;
  return {};
}

IoResult<std::vector<std::uint8_t>> TermDictionaryBuilder::finish() && {
  // Finishing the map must come before bytes_ is moved out, since its output goes through the sink
  // into that vector.
  if (auto st = map_.finish(); !st) return io_fail(IoError::other(st.error().message()));
  std::vector<std::uint8_t> out = std::move(*bytes_);
  const std::size_t store_at = out.size();
  if (auto st = store_.serialize(out); !st) return io_fail(st.error());
  // The store length is the growth since store_at, taken before the footer is appended: with a map
  // of 58 bytes and 88 bytes after serializing, 30 is written.
  store_le(out, out.size() - store_at, 8);
  store_le(out, kTermDictionaryVersion, 4);
  return out;
}

}  // namespace quarrix
