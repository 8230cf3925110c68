/*
 * Makes damaged copies of an index's files, held as a map from file name to bytes, to see how a
 * merge deals with them. Each maker picks its target through the caller's random generator, alters
 * a copy of the map and returns it with a text of what changed. A file is split at its footer into
 * body and trailer, and a changed body either stays under its old checksum or is closed again with
 * a new one. Changing a document count goes further: it rewrites the fieldnorm sections, the
 * deletes bitmap and meta.json so that they agree. Input that is not laid out as expected throws.
 */
#include "quarrix-extension/quarrix-client/merge_sweep/merge_damages.hpp"

#include <algorithm>
#include <iterator>
#include <utility>
#include <regex>
#include <stdexcept>
#include <vector>

#include "quarrix/common/vint.hpp"
#include "quarrix/src/directory/footer.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/store/store_reader.hpp"

namespace quarrix::merge_sweep {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Throws instead of returning an error, because a failure here means that the input could not be
// turned into a damaged copy at all, which is no result of a merge.
void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("merge sweep damages: " + what);
}

// A segment file's name is 32 characters of id, a dot and at least one more character. The size
// test comes first, so that name[32] is read only when it exists.
bool is_segment_file(const std::string& name) { return name.size() > 33 && name[32] == '.'; }

// The segment files, in an order that does not depend on the segments' random ids: by the size of
// their segment's store, then by suffix. A seed then always picks the same damages.
std::vector<std::string> segment_files(const IndexFiles& files) {
  // A segment that has no store file counts as size 0 and so sorts first.
  const auto store_size = [&](const std::string& name) {
    const auto it = files.find(name.substr(0, 32) + ".store");
    return it == files.end() ? std::size_t{0} : it->second.size();
  };
  std::vector<std::string> out;
  for (const auto& [name, bytes] : files)
    if (is_segment_file(name)) out.push_back(name);
  check(!out.empty(), "no segment files");
  // The full name decides only when store size and suffix are both equal, so that two different
  // names never compare as equivalent.
  std::sort(out.begin(), out.end(), [&](const std::string& a, const std::string& b) {
    const auto ka = std::pair(store_size(a), a.substr(32)), kb = std::pair(store_size(b), b.substr(32));
    return ka != kb ? ka < kb : a < b;
  });
  return out;
}

// The length of the file's body: what precedes the footer record, its length and the magic number.
std::size_t body_length(const Bytes& file) {
  // The slice owns its bytes, so the file is copied for the reader and the caller's vector stays
  // as it is.
  auto split = read_footer(FileSlice(OwnedBytes(Bytes(file))));
  check(split.has_value(), "a footer that does not read");
  return split->second.len();
}

// The body with a footer whose checksum is its own.
Bytes with_fresh_checksum(Bytes body) {
  // The checksum covers the body alone, so it has to be computed before anything is appended.
  // After the record come its length and the magic number, each as four bytes, lowest byte first.
  const std::string record = footer_record_text(Footer{VERSION, body_crc32(ByteSpan(body.data(), body.size()))});
  body.insert(body.end(), record.begin(), record.end());
  for (std::uint32_t v : {static_cast<std::uint32_t>(record.size()), FOOTER_MAGIC_NUMBER})
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return body;
}

Bytes body_of(const Bytes& file) { return Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(body_length(file))); }

// Gives 1 to 255. A mask of 0 is ruled out because XOR with it would leave the byte unchanged and
// the copy undamaged.
std::uint8_t nonzero_mask(std::mt19937_64& rng) { return static_cast<std::uint8_t>(1 + rng() % 255); }

// Returns the first match in the map's order, or an empty string when the segment has no such
// file. The suffix is matched at the name's end, so other text may stand between it and the id.
std::string file_ending(const IndexFiles& files, const std::string& id, const std::string& suffix) {
  for (const auto& [name, bytes] : files)
    if (name.starts_with(id + ".") && name.ends_with(suffix)) return name;
  return {};
}

// Turns 32 digits into groups of 8, 4, 4, 4 and 12. File names carry the id without hyphens, while
// meta.json is searched for the hyphenated form.
std::string hyphenated(const std::string& hex) {
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// ---- composite files: sections | table (VInt count, per entry VInt start delta, u32 field, VInt idx) | u32 ----

struct Section {
  std::uint32_t field = 0;
  std::uint64_t idx = 0;
  Bytes bytes;
};

// Finds the table by stepping back from the length in the last four bytes, then adds up the deltas
// to get each section's start. The bytes are cut in a second pass, since a section ends where the
// next one starts and the last ends at the table. Deltas 0, 10 and 15 with the table at 40 give
// starts 0, 10 and 25 and lengths 10, 15 and 15.
std::vector<Section> read_sections(const Bytes& body) {
  check(body.size() >= 4, "composite body");
  std::uint32_t table_len = 0;
  for (int i = 0; i < 4; ++i) table_len |= static_cast<std::uint32_t>(body[body.size() - 4 + i]) << (8 * i);
  const std::size_t table_at = body.size() - 4 - table_len;
  std::span<const std::uint8_t> cursor(body.data() + table_at, table_len);
  auto count = vint_read_u64(cursor);
  check(count.has_value(), "composite table");
  std::vector<std::pair<std::uint64_t, Section>> starts;
  std::uint64_t start = 0;
  for (std::uint64_t e = 0; e < *count; ++e) {
    auto delta = vint_read_u64(cursor);
    check(delta.has_value() && cursor.size() >= 4, "composite entry");
    start += *delta;
    Section s;
    for (int i = 0; i < 4; ++i) s.field |= static_cast<std::uint32_t>(cursor[i]) << (8 * i);
    cursor = cursor.subspan(4);
    auto idx = vint_read_u64(cursor);
    check(idx.has_value(), "composite entry index");
    s.idx = *idx;
    starts.emplace_back(start, std::move(s));
  }
  std::vector<Section> out;
  for (std::size_t e = 0; e < starts.size(); ++e) {
    const std::uint64_t end = e + 1 < starts.size() ? starts[e + 1].first : table_at;
    // Only the section is moved out of the pair; its start offset is still read on the next line.
    Section s = std::move(starts[e].second);
    s.bytes.assign(body.begin() + static_cast<std::ptrdiff_t>(starts[e].first), body.begin() + static_cast<std::ptrdiff_t>(end));
    out.push_back(std::move(s));
  }
  return out;
}

// The inverse of read_sections. Offsets are worked out from the sections' present lengths, so a
// caller may resize them in between. Sections of 10 and 15 bytes get the deltas 0 and 10, and the
// table begins at 25.
Bytes write_sections(const std::vector<Section>& sections) {
  Bytes body;
  Bytes table;
  vint_write_u64(sections.size(), table);
  std::uint64_t previous = 0;
  for (const Section& s : sections) {
    vint_write_u64(body.size() - previous, table);
    previous = body.size();
    for (int i = 0; i < 4; ++i) table.push_back(static_cast<std::uint8_t>(s.field >> (8 * i)));
    vint_write_u64(s.idx, table);
    body.insert(body.end(), s.bytes.begin(), s.bytes.end());
  }
  body.insert(body.end(), table.begin(), table.end());
  for (int i = 0; i < 4; ++i) body.push_back(static_cast<std::uint8_t>(table.size() >> (8 * i)));
  return body;
}

}  // namespace

MergeDamage changed_byte(const IndexFiles& good, std::mt19937_64& rng) {
  const auto names = segment_files(good);
  const std::string& name = names[rng() % names.size()];
  MergeDamage d{name + ":", good, false, name};
  Bytes& bytes = d.files[name];
  const std::size_t body = body_length(bytes);
  // Half in the footer's last bytes: the record, its length and the magic number.
  const std::size_t at = rng() % 4 == 0 ? body + rng() % (bytes.size() - body) : rng() % bytes.size();
  const std::uint8_t mask = nonzero_mask(rng);
  bytes[at] ^= mask;
  // The old checksum covers only the body. With a body of 100 bytes, a change at 99 must be caught
  // by it, while one at 100 hits the trailer and sets no such demand.
  d.checksum_must_catch = at < body;
  d.what += " byte " + std::to_string(at) + " of " + std::to_string(bytes.size()) + " ^= " + std::to_string(mask);
  return d;
}

MergeDamage changed_byte_fresh_checksum(const IndexFiles& good, std::mt19937_64& rng) {
  std::vector<std::string> names = segment_files(good);
  // Not the fast fields: a column whose header's statistics no longer match its values answers range
  // queries by the header, while a merge writes the values; the merge does not compare the two.
  std::erase_if(names, [](const std::string& n) { return n.ends_with(".fast"); });
  std::string name = names[rng() % names.size()];
  std::size_t limit = 0;  // the bytes that may change: the body, or the store's blocks
  // An even draw replaces the file chosen above by a store and narrows the change to its blocks.
  // On an odd draw the first choice stands, which may be a store as well, and its whole body is
  // open to change.
  if (rng() % 2 == 0) {
    std::vector<std::string> stores;
    for (const std::string& n : names)
      if (n.ends_with(".store")) stores.push_back(n);
    name = stores[rng() % stores.size()];
    auto store = StoreReader::open(FileSlice(OwnedBytes(body_of(good.at(name)))), 0);
    check(store.has_value(), "store");
    limit = store->block_data().len();
  }
  MergeDamage d{name + ": checksum made afresh,", good, false, name};
  Bytes body = body_of(good.at(name));
  // A store without block bytes falls back to its whole body. If that is empty too, the copy is
  // returned unchanged, as there is no byte to pick and the remainder below would divide by zero.
  if (limit == 0) limit = body.size();
  if (limit == 0) return d;
  const std::size_t at = rng() % limit;
  const std::uint8_t mask = nonzero_mask(rng);
  body[at] ^= mask;
  d.files[name] = with_fresh_checksum(std::move(body));
  d.what += " byte " + std::to_string(at) + " ^= " + std::to_string(mask);
  return d;
}

// Works on one segment, chosen by its store file. The old count comes from meta.json, and the
// places in that text are found early but edited last, once the deletes file has given the new
// number of deleted documents.
MergeDamage changed_document_count(const IndexFiles& good, std::mt19937_64& rng) {
  std::vector<std::string> ids;
  for (const std::string& name : segment_files(good))
    if (name.ends_with(".store")) ids.push_back(name.substr(0, 32));
  const std::string id = ids[rng() % ids.size()];
  std::string meta(good.at("meta.json").begin(), good.at("meta.json").end());
  // Requiring max_doc directly after this segment's id keeps the match from landing on another
  // segment's count.
  const std::regex max_doc_pattern("\"segment_id\"\\s*:\\s*\"" + hyphenated(id) + "\"\\s*,\\s*\"max_doc\"\\s*:\\s*([0-9]+)");
  std::smatch found;
  check(std::regex_search(meta, found, max_doc_pattern), "max_doc of " + id);
  const std::uint32_t was = static_cast<std::uint32_t>(std::stoul(found[1].str()));
  // For a count of 200 the choices are 201, 199, 0, 264, 100 and a random one from 201 to 500.
  const std::uint32_t choices[] = {was + 1, was - 1, 0, was + 64, was / 2, was + 1 + static_cast<std::uint32_t>(rng() % 300)};
  const std::uint32_t now = choices[rng() % std::size(choices)];
  MergeDamage d{"segment " + id + ": " + std::to_string(was) + " documents made " + std::to_string(now) +
                    " in meta.json, fast fields, fieldnorms and deletes",
                good, false, ""};

  // Fast fields: the row count sits 12 bytes before the end of the body.
  const std::string fast = file_ending(good, id, ".fast");
  Bytes fast_body = body_of(good.at(fast));
  for (int i = 0; i < 4; ++i) fast_body[fast_body.size() - 12 + i] = static_cast<std::uint8_t>(now >> (8 * i));
  d.files[fast] = with_fresh_checksum(std::move(fast_body));

  // Fieldnorms: one byte per document in every section.
  const std::string norms = file_ending(good, id, ".fieldnorm");
  auto sections = read_sections(body_of(good.at(norms)));
  // When the count grows, the added documents repeat the section's last byte; an empty section is
  // filled with zeros.
  for (Section& s : sections) s.bytes.resize(now, s.bytes.empty() ? std::uint8_t{0} : s.bytes.back());
  d.files[norms] = with_fresh_checksum(write_sections(sections));

  // The search for num_deleted_docs starts behind this segment's count, so that the number of a
  // segment listed earlier is not taken.
  const std::size_t meta_count_end = static_cast<std::size_t>(found.position(1) + found.length(1));
  // Deletes: u32 bit count, then 64-bit words; documents added are alive.
  const std::string del = file_ending(good, id, ".del");
  if (!del.empty()) {
    Bytes body = body_of(good.at(del));
    std::vector<std::uint64_t> words((body.size() - 4) / 8);
    for (std::size_t w = 0; w < words.size(); ++w)
      for (int i = 0; i < 8; ++i) words[w] |= static_cast<std::uint64_t>(body[4 + 8 * w + i]) << (8 * i);
    // Rounds up to whole words: 201 documents need (201 + 63) / 64 = 4 words.
    words.resize((now + 63) / 64, 0);
    std::uint32_t alive = 0;
    // Runs over every bit of the words, past the last document too. Going from 200 to 201
    // documents sets bit 200 and clears 201 to 255, so no bit without a document is counted as
    // alive.
    for (std::uint32_t doc = 0; doc < words.size() * 64; ++doc) {
      std::uint64_t& word = words[doc / 64];
      const std::uint64_t bit = std::uint64_t{1} << (doc % 64);
      if (doc >= now) word &= ~bit;
      else if (doc >= was) word |= bit;
      alive += (word & bit) != 0 ? 1 : 0;
    }
    Bytes out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(now >> (8 * i)));
    for (std::uint64_t w : words)
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    d.files[del] = with_fresh_checksum(std::move(out));
    const std::regex deleted_pattern("\"num_deleted_docs\"\\s*:\\s*([0-9]+)");
    std::smatch deleted;
    const std::string after = meta.substr(meta_count_end);
    check(std::regex_search(after, deleted, deleted_pattern), "num_deleted_docs of " + id);
    meta.replace(meta_count_end + static_cast<std::size_t>(deleted.position(1)), static_cast<std::size_t>(deleted.length(1)),
                 std::to_string(now - alive));
  }
  // This number stands before the deleted count in the text, so it is replaced second. Turning 99
  // into 100 first would shift the offset used for the other edit.
  meta.replace(static_cast<std::size_t>(found.position(1)), static_cast<std::size_t>(found.length(1)), std::to_string(now));
  d.files["meta.json"] = Bytes(meta.begin(), meta.end());
  return d;
}

// Keeps the segment that has no deletes, wherever it stands in the list. The input must hold
// exactly two segments, one of them with deletes; otherwise a check throws.
IndexFiles first_segment_only(const IndexFiles& good) {
  auto index = sweep::open_sweep_index(good);
  check(index.has_value(), "open");
  SegmentMetaInventory inventory;
  auto meta = load_index_meta(index->directory(), inventory);
  check(meta.has_value() && meta->segments.size() == 2, "two segments");
  std::erase_if(meta->segments, [](const SegmentMeta& s) { return s.deletes().has_value(); });
  check(meta->segments.size() == 1, "one segment without deletes");
  check(save_index_meta(*meta, index->directory()).has_value(), "save meta");
  auto text = index->directory().atomic_read("meta.json");
  check(text.has_value(), "read meta");
  IndexFiles out;
  const std::string kept = meta->segments.front().id().uuid_string();
  // Files that belong to no segment are kept. The id is compared with and without hyphens, so
  // either form of uuid_string matches.
  for (const auto& [name, bytes] : good)
    if (!is_segment_file(name) || hyphenated(name.substr(0, 32)) == kept || name.substr(0, 32) == kept) out[name] = bytes;
  // Must follow the loop, which has copied the old meta.json that still lists both segments.
  out["meta.json"] = *text;
  return out;
}

}  // namespace quarrix::merge_sweep
