/*
 * Makes damaged copies of an intact index, each aimed at one spot whose meaning is known. Counts
 * in the meta are found by pattern and rewritten as text, a deletes record is invented, and single
 * bytes of the deletes file are overwritten. For the store, the intact file is first opened to
 * learn where its blocks and its skip index lie, and bytes are then changed inside those bounds.
 * Each copy carries a description of its damage, and the shared generator makes a run repeatable
 * from its seed.
 */
#include "quarrix/corruption_sweep/sweep_targets.hpp"

#include <optional>
#include <regex>
#include <stdexcept>

#include "quarrix/common/file_slice.hpp"
#include "quarrix/src/directory/footer.hpp"
#include "quarrix/src/store/store_reader.hpp"

namespace quarrix::sweep {
namespace {

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }
std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// Offset and length cover the digits alone, so a replacement leaves the key and punctuation as
// they are.
struct Found {
  std::size_t at = 0;
  std::size_t len = 0;
  std::uint64_t value = 0;
};

// Every number that follows `"key":` in the text, with its place.
std::vector<Found> numbers_after(const std::string& text, const std::string& key) {
  std::vector<Found> out;
  // Only unsigned digits match, so a key whose value is null is passed over. The key goes into the
  // pattern unescaped and must hold no special characters.
  const std::regex pattern("\"" + key + "\"\\s*:\\s*([0-9]+)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
    const auto& digits = (*it)[1];
    out.push_back({static_cast<std::size_t>(digits.first - text.begin()), static_cast<std::size_t>(digits.length()),
                   std::stoull(digits.str())});
  }
  return out;
}

TargetedDamage edit_meta(const IndexFiles& good, const std::string& key, std::mt19937_64& rng,
                         const std::vector<std::uint64_t>& (*choices)(std::uint64_t, std::mt19937_64&)) {
  std::string meta = text_of(good.at("meta.json"));
  const auto found = numbers_after(meta, key);
  // Without a match there would be nothing to damage, so a renamed key stops the test instead of
  // weakening it.
  if (found.empty()) throw std::runtime_error("sweep targets: meta.json holds no " + key);
  const Found& f = found[rng() % found.size()];
  const auto& options = choices(f.value, rng);
  const std::uint64_t value = options[rng() % options.size()];
  // The new number may have more or fewer digits than the old one; the text grows or shrinks to
  // fit.
  meta.replace(f.at, f.len, std::to_string(value));
  TargetedDamage d{"meta.json: " + key + " " + std::to_string(f.value) + " -> " + std::to_string(value), good};
  d.files["meta.json"] = bytes_of(meta);
  return d;
}

// The returned reference is to storage that the next call overwrites, so the caller must pick a
// value before calling again.
const std::vector<std::uint64_t>& more_documents(std::uint64_t v, std::mt19937_64& rng) {
  static thread_local std::vector<std::uint64_t> out;
  // For 400 the choices are 401, 464, something from 800 to 1799, 100000 and the largest 32-bit
  // value.
  out = {v + 1, v + 64, v * 2 + rng() % 1000, 100000, 4294967295ULL};
  return out;
}

const std::vector<std::uint64_t>& fewer_documents(std::uint64_t v, std::mt19937_64& rng) {
  static thread_local std::vector<std::uint64_t> out;
  // Needs `v` above zero, for the subtraction and the remainder. From 400 it offers 399, 200, any
  // number below 400, and 0.
  out = {v - 1, v / 2, rng() % v, 0};
  return out;
}

const std::vector<std::uint64_t>& other_deleted_counts(std::uint64_t v, std::mt19937_64& rng) {
  static thread_local std::vector<std::uint64_t> out;
  // With 43 deletes the choices are 0, 42, 44, something from 44 to 343, and the largest 32-bit
  // value; some exceed the segment's 300 documents.
  out = {0, v - 1, v + 1, v + 1 + rng() % 300, 4294967295ULL};
  return out;
}

// A meta whose segment without deletes is given a deletes record: its file is not there.
TargetedDamage invented_deletes(const IndexFiles& good) {
  std::string meta = text_of(good.at("meta.json"));
  const std::regex none("\"deletes\"\\s*:\\s*null");
  std::smatch m;
  TargetedDamage d{"meta.json: deletes record added", good};
  if (std::regex_search(meta, m, none)) {
    meta.replace(static_cast<std::size_t>(m.position(0)), static_cast<std::size_t>(m.length(0)),
                 "\"deletes\":{\"num_deleted_docs\":3,\"opstamp\":1}");
  }
  d.files["meta.json"] = bytes_of(meta);
  return d;
}

// The map is sorted, so with several matches the first by name is returned.
std::optional<std::string> file_ending(const IndexFiles& files, const std::string& suffix) {
  for (const auto& [name, bytes] : files) {
    if (name.ends_with(suffix)) return name;
  }
  return std::nullopt;
}

// A byte of the deletes file set to all ones or all zeros: the alive count changes, or nothing does.
TargetedDamage deletes_byte(const IndexFiles& good, std::mt19937_64& rng) {
  const auto name = file_ending(good, ".del");
  if (!name) throw std::runtime_error("sweep targets: no deletes file");
  TargetedDamage d{*name + ":", good};
  auto& bytes = d.files[*name];
  // One case in three aims at the first twelve bytes, which a uniform choice would seldom hit in a
  // longer file.
  const std::size_t at = rng() % 3 == 0 ? rng() % std::min<std::size_t>(bytes.size(), 12) : rng() % bytes.size();
  const std::uint8_t value = rng() % 2 == 0 ? 0xFF : 0x00;
  bytes[at] = value;
  d.what += " byte " + std::to_string(at) + " = " + std::to_string(value);
  return d;
}

// The store of the segment without deletes (which a merge copies block by block), with the extent of
// its block data and of its skip index within the file.
struct StackedStore {
  std::string name;
  std::size_t blocks_end = 0;
  std::size_t skip_index_end = 0;
};

StackedStore stacked_store(const IndexFiles& good) {
  for (const auto& [name, bytes] : good) {
    if (!name.ends_with(".store")) continue;
    // Six is the length of ".store", so what remains is the name shared by the segment's files.
    const std::string id = name.substr(0, name.size() - 6);
    bool deletes = false;
    // Anything may stand between the dot and ".del", so the match does not depend on the middle of
    // the name.
    for (const auto& [other, unused] : good) deletes = deletes || (other.starts_with(id + ".") && other.ends_with(".del"));
    if (deletes) continue;
    auto body = read_footer(FileSlice(OwnedBytes(std::vector<std::uint8_t>(bytes))));
    if (!body) throw std::runtime_error("sweep targets: store footer");
    auto store = StoreReader::open(body->second, 0);
    if (!store) throw std::runtime_error("sweep targets: store");
    // Lengths within the body serve as offsets into the file because the body comes first and the
    // footer last.
    return {name, store->block_data().len(), store->block_data().len() + store->skip_index_len()};
  }
  throw std::runtime_error("sweep targets: no store without deletes");
}

// Four bytes changed inside the compressed blocks.
TargetedDamage store_blocks(const IndexFiles& good, const StackedStore& store, std::mt19937_64& rng) {
  TargetedDamage d{store.name + ":", good, false};
  auto& bytes = d.files[store.name];
  // Leaves room for all four bytes: with `blocks_end` at 100 the start is at most 95 and the last
  // changed byte at most 98.
  const std::size_t at = rng() % (store.blocks_end - 4);
  // The mask is never zero, so each of the four bytes really changes.
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] ^= static_cast<std::uint8_t>(1 + rng() % 255);
  d.what += " block bytes " + std::to_string(at) + "..+4 changed";
  return d;
}

// One byte of the skip index changed.
TargetedDamage skip_index_byte(const IndexFiles& good, const StackedStore& store, std::mt19937_64& rng) {
  TargetedDamage d{store.name + ":", good, false};
  auto& bytes = d.files[store.name];
  // With bounds 9000 and 9050 this picks 9000 to 9049, so neither the blocks nor what follows the
  // index is touched.
  const std::size_t at = store.blocks_end + rng() % (store.skip_index_end - store.blocks_end);
  const auto mask = static_cast<std::uint8_t>(1 + rng() % 255);
  bytes[at] ^= mask;
  d.what += " skip index byte " + std::to_string(at) + " ^= " + std::to_string(mask);
  return d;
}

}  // namespace

// Gives one case of each kind per call. The calls share `rng`, so reordering them changes which
// damages a given seed produces.
std::vector<TargetedDamage> targeted_damages(const IndexFiles& good, std::mt19937_64& rng) {
  std::vector<TargetedDamage> out;
  out.push_back(edit_meta(good, "max_doc", rng, more_documents));
  out.push_back(edit_meta(good, "max_doc", rng, fewer_documents));
  out.push_back(edit_meta(good, "num_deleted_docs", rng, other_deleted_counts));
  out.push_back(invented_deletes(good));
  out.push_back(deletes_byte(good, rng));
  const StackedStore store = stacked_store(good);
  out.push_back(store_blocks(good, store, rng));
  out.push_back(skip_index_byte(good, store, rng));
  return out;
}

}  // namespace quarrix::sweep
