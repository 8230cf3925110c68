/*
 * Merges several segments into one by rewriting their live documents under new, gapless ids.
 * open_index_merger checks and opens the sources and adds up their live documents; merge_segments
 * then writes the files and removes them again if a step fails. One DocMapping, numbered by reader
 * and then by old id, fixes the order that fieldnorms, postings and fast fields follow, and the
 * document store is appended in that same order. Fieldnorms come first, since the postings step
 * reads the new ones back.
 */
#include "quarrix/src/indexer/segment_merger.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "platform/json/json_string.hpp"
#include "quarrix/bitpacker/block128.hpp"
#include "quarrix/columnar/byte_sink.hpp"
#include "quarrix/columnar/merge/column_groups.hpp"
#include "quarrix/columnar/merge/columnar_merger.hpp"
#include "quarrix/common/json_path_writer.hpp"
#include "quarrix/common/vint.hpp"
#include "quarrix/src/directory/composite_file.hpp"
#include "quarrix/src/directory/removable_files.hpp"
#include "quarrix/src/fieldnorm/fieldnorm_reader.hpp"
#include "quarrix/src/fieldnorm/fieldnorm_table.hpp"
#include "quarrix/src/fieldnorm/fieldnorms_writer.hpp"
#include "quarrix/src/indexer/merge_source_check.hpp"
#include "quarrix/src/indexer/segment_writer.hpp"
#include "quarrix/src/schema/value_codec.hpp"
#include "quarrix/src/store/store_footer.hpp"
#include "quarrix/src/store/store_reader.hpp"

namespace quarrix {
namespace {

constexpr std::uint32_t kNoNewDoc = std::numeric_limits<std::uint32_t>::max();
// Stores with fewer checkpoints than this are copied document by document even without deletes.
constexpr std::size_t kMinCheckpointsToStack = 6;

// Borrows the handle and does not terminate it; that is left to whoever owns it.
class HandleSink final : public columnar::ByteSink {
 public:
  explicit HandleSink(WriteHandle& out) : out_(out) {}
  IoStatus write_all(columnar::ByteSpan data) override { return out_.write_all(data); }
  IoStatus flush() override { return out_.flush(); }

 private:
  WriteHandle& out_;
};

template <typename T, typename E>
Result<T> lift(tl::expected<T, E> value) {
  if (!value) return fail(QuarrixError(std::move(value.error())));
  return std::move(*value);
}

Status lift_status(IoStatus st) {
  if (!st) return fail(QuarrixError(std::move(st.error())));
  return {};
}

// num_docs counts live documents and max_doc all of them: 8 against 10 means two deletes.
bool has_deletes(const SegmentReader& r) { return r.num_docs() < r.max_doc(); }
bool is_alive(const SegmentReader& r, DocId d) { return !r.is_deleted(d); }

// The new document id of every old document of every reader (kNoNewDoc for deleted ones).
struct DocMapping {
  // Indexed by new id; gives the reader's ordinal and the document's id in that reader.
  std::vector<columnar::RowAddress> new_to_old;
  // Indexed by reader ordinal, then by old id.
  std::vector<std::vector<std::uint32_t>> old_to_new;
  bool any_deletes = false;
};

// Numbers live documents reader by reader. If reader 0 has three documents with document 1 deleted
// and reader 1 has two, new_to_old is (0,0), (0,2), (1,0), (1,1) and old_to_new is {0, none, 1},
// {2, 3}. Within a reader, and from one reader to the next, new ids keep ascending; the postings
// merge depends on this to write documents in order without sorting.
DocMapping build_doc_mapping(const IndexMerger& merger) {
  DocMapping m;
  m.new_to_old.reserve(merger.max_doc);
  for (std::uint32_t ord = 0; ord < merger.readers.size(); ++ord) {
    const SegmentReader& r = *merger.readers[ord];
    m.any_deletes = m.any_deletes || has_deletes(r);
    // The reference is used up before the next emplace_back, which may move the tables.
    auto& table = m.old_to_new.emplace_back(r.max_doc(), kNoNewDoc);
    for (DocId d = 0; d < r.max_doc(); ++d) {
      if (!is_alive(r, d)) continue;
      table[d] = static_cast<std::uint32_t>(m.new_to_old.size());
      m.new_to_old.push_back({ord, d});
    }
  }
  return m;
}

// Fields that are neither text nor JSON, and those of either kind without indexing options, record
// document ids alone.
RecordOption record_option_of(const FieldEntry& entry) {
  if (const auto* t = std::get_if<TextOptions>(&entry.options()); t != nullptr && t->indexing) return t->indexing->record;
  if (const auto* j = std::get_if<JsonObjectOptions>(&entry.options()); j != nullptr && j->indexing) return j->indexing->record;
  return RecordOption::Basic;
}

// What one term of the field records. A JSON field's text values record what the field does, its
// other values (numbers, dates, booleans) document ids only, as the postings writer wrote them. Their
// postings cannot tell it themselves: a list shorter than one block has no skip entries, and reading it
// with the field's option gives every document a frequency of 1 and expects positions that were never
// written.
Result<RecordOption> term_record_option(RecordOption field_option, bool json, std::span<const std::uint8_t> key) {
  // A JSON key is a path, the end-of-path byte, one type byte and the value. The search stops at
  // the first end-of-path byte, so the type is read directly after it: `s` keeps the field's
  // option, while `i`, for example, gives Basic.
  if (!json) return field_option;
  const auto end_of_path = std::find(key.begin(), key.end(), static_cast<std::uint8_t>(kJsonEndOfPath));
  if (end_of_path == key.end() || end_of_path + 1 == key.end())
    return fail(QuarrixError::data_corruption("JSON term without a value type"));
  switch (*(end_of_path + 1)) {
    case 's':
      return field_option;
    case 'b': case 'd': case 'f': case 'h': case 'i': case 'j': case 'o': case 'p': case 'u':
      return RecordOption::Basic;
    // An unknown type is refused, because reading its postings with a guessed option could misread
    // them.
    default:
      return fail(QuarrixError::data_corruption("JSON term of an unknown value type"));
  }
}

// ---- fieldnorms ----

Status merge_fieldnorms(const IndexMerger& merger, const DocMapping& mapping, SegmentSerializer& serializer) {
  // Copies the norm ids as they are, without computing lengths again. The output is closed at the
  // end, which has to happen before the postings step opens the file.
  auto out = serializer.take_fieldnorms_serializer();
  if (!out) return {};
  const Schema& schema = *merger.schema;
  std::vector<std::uint8_t> buffer;
  for (std::uint32_t field = 0; field < schema.num_fields(); ++field) {
    const FieldEntry& entry = schema.fields()[field];
    if (!field_has_fieldnorms(entry)) continue;
    std::vector<OwnedBytes> norms;
    for (const auto& r : merger.readers) {
      auto section = lift(r->fieldnorms().open_read(field));
      if (!section) return fail(section.error());
      // A source without norms for a field whose schema wants them cannot be merged: there is no
      // value to put in for its documents.
      if (!*section) {
        std::string message = "Field norm not found for field ";
        plat::json::append_quoted(message, entry.name());
        return fail(QuarrixError::schema_error(message + ". Was the field set to record norm during indexing?"));
      }
      auto bytes = lift((*section)->read_bytes());
      if (!bytes) return fail(bytes.error());
      // This bound makes the unchecked lookup by row_id below valid, as old ids stay under
      // max_doc.
      if (bytes->len() < r->max_doc())
        return fail(QuarrixError::data_corruption("fieldnorms of field " + entry.name() + " shorter than the segment"));
      norms.push_back(std::move(*bytes));
    }
    buffer.clear();
    buffer.reserve(mapping.new_to_old.size());
    // Gathers in new-id order. With norms {5, 7, 9} and document 1 deleted in the first reader,
    // and {2} in the second, the buffer becomes {5, 9, 2}.
    for (const auto& a : mapping.new_to_old) buffer.push_back(norms[a.segment_ord].data()[a.row_id]);
    if (auto st = out->write_whole_section(field, buffer); !st) return lift_status(st);
  }
  return lift_status(out->close());
}

// ---- postings ----

// Every position gap of one term, in document order, into `out`: VInt count of full blocks, their bit
// widths, the packed blocks of 128, then the remaining gaps as VInts.
Status read_position_gaps(const InvertedIndexReader& reader, const TermInfo& info, std::vector<std::uint32_t>& out) {
  // A term with 130 gaps has a block count of 1, one width byte, 128 packed gaps and two VInts. An
  // empty range leaves `out` empty and is no error; whether positions were due is decided in
  // write_holder.
  out.clear();
  const auto range = info.positions_range;
  if (range.len() == 0) return {};
  if (range.end < range.start || range.end > reader.positions_file().len())
    return fail(QuarrixError::data_corruption("term positions outside the positions file"));
  auto bytes = lift(reader.positions_file().read_bytes_slice(range.start, range.end));
  if (!bytes) return fail(bytes.error());
  const auto in = bytes->as_slice();
  auto blocks = lift(read_vint_u32(in));
  if (!blocks) return fail(blocks.error());
  std::size_t pos = blocks->second;
  const std::size_t widths_at = pos;
  // Each block needs one width byte, so this also limits the resize below to what the input can
  // hold: a damaged count cannot ask for a huge buffer.
  if (blocks->first > in.size() - pos) return fail(QuarrixError::data_corruption("positions block widths truncated"));
  pos += blocks->first;
  out.resize(static_cast<std::size_t>(blocks->first) * 128);
  for (std::uint32_t b = 0; b < blocks->first; ++b) {
    const std::uint8_t width = in[widths_at + b];
    if (width > 32) return fail(QuarrixError::data_corruption("positions block width above 32"));
    // The blocks lie back to back and their sizes depend on their widths, so each start is known
    // only from the bytes used by the blocks before it.
    auto used = bitpacker::unpack128(in.subspan(pos), width, out.data() + static_cast<std::size_t>(b) * 128);
    if (!used) return fail(QuarrixError::data_corruption("positions block truncated"));
    pos += *used;
  }
  // The tail has no count of its own; it runs to the end of the term's range. The short path
  // handles single-byte values, so 0x85 yields 5.
  while (pos < in.size()) {
    if (in[pos] & 0x80) {  // one byte: the last byte of a VInt carries the high bit
      out.push_back(in[pos++] & 0x7F);
      continue;
    }
    auto v = lift(read_vint_u32(in.subspan(pos)));
    if (!v) return fail(v.error());
    pos += v->second;
    out.push_back(v->first);
  }
  return {};
}

// One holder's postings of a term, read whole. Reused from term to term, so its buffers keep their room.
struct HolderPostings {
  std::uint32_t reader_ord = 0;
  std::vector<DocId> docs;
  std::vector<std::uint32_t> freqs;
  std::vector<std::uint32_t> gaps;
  bool has_freqs = false;
};

// Loads the term's documents with their old ids, deleted ones included; the caller counts the live
// ones and write_holder leaves the others out. The buffers are cleared first because `h` may hold
// another term.
Status read_holder(const InvertedIndexReader& reader, std::uint32_t reader_ord, std::uint64_t term_ord,
                   RecordOption option, std::uint32_t max_doc, HolderPostings& h) {
  h.reader_ord = reader_ord;
  h.docs.clear();
  h.freqs.clear();
  h.gaps.clear();
  auto info = lift(reader.terms().term_info_from_ord(term_ord));
  if (!info) return fail(info.error());
  auto block = lift(reader.read_block_postings(*info, option, max_doc));
  if (!block) return fail(block.error());
  // The option says what should be recorded, the block what is there. Both have to agree before
  // frequencies are taken, or `freqs` would not match `docs` entry for entry.
  h.has_freqs = has_freqs(option) && block->freq_mode() != FreqMode::None;
  // An empty block marks the end of the list.
  while (!block->docs().empty()) {
    h.docs.insert(h.docs.end(), block->docs().begin(), block->docs().end());
    if (h.has_freqs) h.freqs.insert(h.freqs.end(), block->freqs().begin(), block->freqs().end());
    if (auto st = block->advance(); !st) return fail(QuarrixError(st.error()));
  }
  // Written again block by block, the documents must ascend; damaged postings may repeat one.
  for (std::size_t i = 1; i < h.docs.size(); ++i) {
    if (h.docs[i] <= h.docs[i - 1]) return fail(QuarrixError::data_corruption("postings documents out of order"));
  }
  // Without frequencies the gaps could not be divided among the documents, so they are not read.
  if (has_positions(option) && h.has_freqs) return read_position_gaps(reader, *info, h.gaps);
  return {};
}

// Writes one holder's documents under their new ids, and their positions when `with_positions`.
Status write_holder(const HolderPostings& h, const std::vector<std::uint32_t>& old_to_new, bool with_freqs,
                    bool with_positions, FieldPostingsSerializer& sink) {
  // Summed in 64 bits, since many 32-bit frequencies can exceed 32 bits together. `with_positions`
  // implies `with_freqs` for the caller, so the comparison below is made against a real sum.
  std::uint64_t position_count = 0;
  if (with_freqs)
    for (std::uint32_t tf : h.freqs) position_count += tf;
  // A term's positions are exactly as many as its frequencies add up to; damaged frequencies that
  // still fit the positions would otherwise hand positions to the wrong documents.
  if (with_positions && h.gaps.size() != position_count)
    return fail(QuarrixError::data_corruption("term positions other in number than its frequencies add up to"));
  bool all_alive = true;
  for (std::size_t i = 0; i < h.docs.size(); ++i) {
    // at() throws for a document beyond the source's max_doc. Having passed here, the same ids can
    // be looked up unchecked in the second loop.
    const std::uint32_t now = old_to_new.at(h.docs[i]);
    if (now == kNoNewDoc) {
      all_alive = false;
      continue;
    }
    // Both `docs` and the new ids ascend, so the sink receives ascending documents.
    sink.push_doc_postings(now, with_freqs ? h.freqs[i] : 0);
  }
  if (!with_positions) return {};
  const std::span<const std::uint32_t> gaps(h.gaps);
  // With no document dropped, the gaps go out in one call and need no splitting.
  if (all_alive) {
    sink.push_positions(gaps.first(position_count));
    return {};
  }
  // Gaps of deleted documents are stepped over. With frequencies {2, 1, 3} and the middle document
  // deleted, gaps 0-1 are pushed, next_gap moves from 2 to 3, and gaps 3-5 follow. next_gap must
  // advance for dropped documents too, or later ones would get their positions.
  std::size_t next_gap = 0;
  for (std::size_t i = 0; i < h.docs.size(); ++i) {
    const std::uint32_t tf = h.freqs[i];
    if (old_to_new[h.docs[i]] != kNoNewDoc) sink.push_positions(gaps.subspan(next_gap, tf));
    next_gap += tf;
  }
  return {};
}

// The distinct terms of several dictionaries in byte order, each with its holders.
class FieldTermMerger {
 public:
  struct Holder {
    std::uint32_t reader_ord;
    std::uint64_t term_ord;
  };
  // All streams start in current_, so the first advance() loads a first key from each.
  explicit FieldTermMerger(std::vector<TermStreamer> streams) : streams_(std::move(streams)) {
    for (std::uint32_t i = 0; i < streams_.size(); ++i) current_.push_back(i);
  }
  // A k-way merge over a heap of stream indexes. Streams that supplied the last key are moved on
  // at the start of the next call and not before, so key() and the holders describe the current
  // term until then. Returns false once the streams are exhausted; key() must not be called after
  // that, as current_ is empty.
  Result<bool> advance() {
    // std::push_heap keeps the largest element in front, so the comparison is turned round to
    // bring up the smallest key. Bytes decide first, then length (`ab` before `abc`), then the
    // lower stream index.
    auto cmp = [this](std::uint32_t a, std::uint32_t b) {
      const auto ka = streams_[a].key(), kb = streams_[b].key();
      const std::size_t common = std::min(ka.size(), kb.size());
      // An empty key may have a null data pointer, which memcmp must not be given even for zero
      // bytes.
      const int c = common == 0 ? 0 : std::memcmp(ka.data(), kb.data(), common);
      if (c != 0) return c > 0;
      return ka.size() != kb.size() ? ka.size() > kb.size() : a > b;
    };
    for (std::uint32_t i : current_) {
      auto more = lift(streams_[i].advance());
      if (!more) return fail(more.error());
      // A finished stream is not put back on the heap and so drops out of the merge.
      if (!*more) continue;
      heap_.push_back(i);
      std::push_heap(heap_.begin(), heap_.end(), cmp);
    }
    current_.clear();
    holders_.clear();
    if (heap_.empty()) return false;
    // Takes every stream that stands at the smallest key. Streams at a, a, b give holders 0 and 1
    // for a, and stream 2 stays on the heap for the next call.
    do {
      std::pop_heap(heap_.begin(), heap_.end(), cmp);
      current_.push_back(heap_.back());
      heap_.pop_back();
    } while (!heap_.empty() && std::ranges::equal(streams_[heap_.front()].key(), streams_[current_.front()].key()));
    // Holders must come in reader order: new ids grow with the reader, so this keeps a term's
    // documents ascending across holders.
    std::sort(current_.begin(), current_.end());
    for (std::uint32_t i : current_) holders_.push_back({i, streams_[i].term_ord()});
    return true;
  }
  std::span<const std::uint8_t> key() const { return streams_[current_.front()].key(); }
  const std::vector<Holder>& holders() const { return holders_; }

 private:
  std::vector<TermStreamer> streams_;
  std::vector<std::uint32_t> heap_;
  std::vector<std::uint32_t> current_;
  std::vector<Holder> holders_;
};

// The field's token count in the new segment.
Result<std::uint64_t> merged_token_total(const IndexMerger& merger, std::uint32_t field,
                                         const std::vector<std::shared_ptr<const InvertedIndexReader>>& fields) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < merger.readers.size(); ++i) {
    const SegmentReader& r = *merger.readers[i];
    const std::uint64_t own = fields[i]->total_num_tokens();
    if (!has_deletes(r)) {
      total += own;
      continue;
    }
    auto section = lift(r.fieldnorms().open_read(field));
    if (!section) return fail(section.error());
    if (*section) {
      auto ids = lift((*section)->read_bytes());
      if (!ids) return fail(ids.error());
      for (DocId d = 0; d < std::min<std::size_t>(r.max_doc(), ids->len()); ++d)
        if (is_alive(r, d)) total += length_of_fieldnorm_id(ids->data()[d]);
      continue;
    }
    // With 1000 tokens and 80 of 100 documents live this gives 800. max_doc is not zero, because
    // readers without live documents were left out when the merger was opened.
    const double scaled = static_cast<double>(own) * (static_cast<double>(r.num_docs()) / r.max_doc());
    // Written as a negation so that a NaN is skipped as well.
    if (!(scaled > 0)) continue;
    // The literal rounds to 2^64 as a double. Converting a value that large to a 64-bit integer is
    // undefined, hence the clamp; smaller values lose their fraction.
    total += scaled >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(scaled);
  }
  return total;
}

// Rewrites one field term by term. All holders of a term are read before it is opened, since
// new_term needs the live document count up front. The field is opened and closed even when no
// term survives.
Status merge_field_postings(const IndexMerger& merger, const DocMapping& mapping, std::uint32_t field,
                            const CompositeFile& new_fieldnorms, InvertedIndexSerializer& out) {
  const FieldEntry& entry = merger.schema->fields()[field];
  const RecordOption option = record_option_of(entry);
  const bool json = entry.kind() == FieldKind::JsonObject;
  std::vector<std::shared_ptr<const InvertedIndexReader>> fields;
  std::vector<TermStreamer> streams;
  // `fields` and `streams` are filled in reader order, so a stream index from the term merger is
  // also the index of its reader.
  for (const auto& r : merger.readers) {
    auto reader = r->inverted_index(Field(field));
    if (!reader) return fail(reader.error());
    streams.push_back((*reader)->terms().range(KeyBound::unbounded(), KeyBound::unbounded()));
    fields.push_back(std::move(*reader));
  }
  const auto total_tokens = merged_token_total(merger, field, fields);
  if (!total_tokens) return fail(total_tokens.error());
  // Declared out here because the field serializer gets a pointer to it and is in use until
  // close_field.
  std::optional<FieldNormReader> norms;
  auto section = lift(new_fieldnorms.open_read(field));
  if (!section) return fail(section.error());
  if (*section) {
    auto bytes = lift((*section)->read_bytes());
    if (!bytes) return fail(bytes.error());
    norms.emplace(std::move(*bytes));
  }
  auto field_out = out.open_field(field, option, *total_tokens, norms ? &*norms : nullptr, merger.max_doc);
  if (!field_out) return fail(field_out.error());
  FieldPostingsSerializer& sink = **field_out;

  FieldTermMerger terms(std::move(streams));
  std::vector<HolderPostings> read;  // the first `kept` hold the current term's postings
  std::optional<std::vector<std::uint8_t>> last_key;
  while (true) {
    auto more = terms.advance();
    if (!more) return fail(more.error());
    if (!*more) break;
    // Damaged dictionaries can stream their terms out of order; the dictionary written must not be.
    const auto key = terms.key();
    // The comparison is strict, so a repeated key is refused as well as a smaller one.
    if (last_key && !std::lexicographical_compare(last_key->begin(), last_key->end(), key.begin(), key.end())) {
      return fail(QuarrixError::data_corruption("term dictionary keys out of order"));
    }
    if (!last_key) last_key.emplace();
    // The key is a view into a stream that moves on with the next advance(), so its bytes are
    // copied.
    last_key->assign(key.begin(), key.end());
    const auto term_option = term_record_option(option, json, terms.key());
    if (!term_option) return fail(term_option.error());
    // A slot is claimed by raising `kept`. A holder without live documents leaves it unchanged,
    // and the next holder overwrites that slot. `read` grows at most to the number of readers and
    // keeps its buffers between terms.
    std::size_t kept = 0;
    std::uint32_t doc_freq = 0;
    for (const auto& holder : terms.holders()) {
      const SegmentReader& r = *merger.readers[holder.reader_ord];
      if (read.size() == kept) read.emplace_back();
      HolderPostings& postings = read[kept];
      if (auto st = read_holder(*fields[holder.reader_ord], holder.reader_ord, holder.term_ord, *term_option,
                                r.max_doc(), postings);
          !st)
        return st;
      std::uint32_t alive = 0;
      if (has_deletes(r)) {
        for (DocId d : postings.docs) alive += is_alive(r, d) ? 1 : 0;
      } else {
        alive = static_cast<std::uint32_t>(postings.docs.size());
      }
      if (alive == 0) continue;
      // Holders with 3 and 2 live documents make a document frequency of 5.
      doc_freq += alive;
      ++kept;
    }
    // A term found only in deleted documents is left out of the new dictionary.
    if (doc_freq == 0) continue;
    // A positive doc_freq means at least one slot is filled, so front() belongs to this term.
    // new_term takes one flag for the whole term, so the holders must agree on it.
    const bool with_freqs = read.front().has_freqs;
    for (std::size_t k = 0; k < kept; ++k)
      if (read[k].has_freqs != with_freqs) return fail(QuarrixError::data_corruption("Term freqs are inconsistent across segments"));
    if (auto st = sink.new_term(terms.key(), doc_freq, with_freqs); !st) return st;
    for (std::size_t k = 0; k < kept; ++k) {
      const HolderPostings& h = read[k];
      // The second half covers a holder that should have positions but has none: write_holder then
      // compares zero gaps with the frequency sum and reports the mismatch.
      const bool with_positions = !h.gaps.empty() || (has_positions(*term_option) && with_freqs);
      if (auto st = write_holder(h, mapping.old_to_new[h.reader_ord], with_freqs, with_positions, sink); !st) return st;
    }
    if (auto st = sink.close_term(); !st) return st;
  }
  return sink.close_field();
}

// ---- document store ----

Status merge_store(const IndexMerger& merger, StoreWriter& out) {
  for (std::size_t ord = 0; ord < merger.readers.size(); ++ord) {
    const auto& r = merger.readers[ord];
    auto store = lift(StoreReader::open(r->store_file(), 1));
    if (!store) return fail(store.error());
    // Version-1 stores keep dates in another unit: their blocks are never copied as they are.
    const bool same_version = store->doc_store_version() == kDocStoreVersion;
    // Stacking takes over whole blocks, so no document may need leaving out and the compressor
    // must match the output's.
    if (!has_deletes(*r) && same_version && store->compressor() == out.compressor() &&
        store->block_checkpoints().size() >= kMinCheckpointsToStack) {
      // Its checksum was compared and every block decoded when the merge opened it.
      if (auto st = out.stack(*store); !st) return lift_status(st);
      continue;
    }
    std::optional<QuarrixError> error;
    std::vector<std::uint8_t> reencoded;
    std::uint32_t visited = 0;
    // The filter also drops ids at or beyond max_doc before asking whether they are alive.
    store->for_each_document([&](std::uint32_t d) { return d < r->max_doc() && is_alive(*r, d); },
                             [&](std::uint32_t, IoResult<OwnedBytes> bytes) {
                               ++visited;
                               // The callback cannot stop the iteration, so the first error is
                               // kept and the remaining documents are passed over.
                               if (error) return;
                               if (!bytes) {
                                 error = QuarrixError(std::move(bytes.error()));
                                 return;
                               }
                               std::span<const std::uint8_t> doc = bytes->as_slice();
                               // Decoded by the rules of the old version and encoded again in the
                               // current format. `doc` then points into `reencoded`, which stays
                               // untouched until out.store has returned.
                               if (!same_version) {
                                 auto fields = decode_document(doc, static_cast<std::uint8_t>(store->doc_store_version()));
                                 if (!fields) {
                                   error = QuarrixError(std::move(fields.error()));
                                   return;
                                 }
                                 reencoded.clear();
                                 if (auto st = encode_document(reencoded, *fields); !st) {
                                   error = QuarrixError(std::move(st.error()));
                                   return;
                                 }
                                 doc = reencoded;
                               }
                               if (auto st = out.store(doc); !st) error = QuarrixError(std::move(st.error()));
                             });
    if (error) return fail(std::move(*error));
    // A missing document would shift all later ones away from their new ids, so the count must
    // match exactly.
    if (visited != r->num_docs())
      return fail(QuarrixError::data_corruption("the current checkpoint in the doc store iterator is none, this should never happen"));
  }
  return {};
}

// ---- fast fields ----

std::vector<std::pair<std::string, columnar::ColumnType>> required_columns(const Schema& schema) {
  using columnar::ColumnType;
  std::vector<std::pair<std::string, ColumnType>> out;
  for (const FieldEntry& entry : schema.fields()) {
    std::optional<ColumnType> type;
    std::visit(
        [&](const auto& o) {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, JsonObjectOptions>) {
          } else if constexpr (std::is_same_v<T, TextOptions>) {
            if (o.fast.is_fast()) type = ColumnType::Str;
          } else if constexpr (std::is_same_v<T, FacetOptions>) {
            type = ColumnType::Str;
          } else {
            // Returning leaves `type` empty, so no column is listed for this field.
            if (!o.fast) return;
            switch (entry.kind()) {
              case FieldKind::U64: type = ColumnType::U64; break;
              case FieldKind::I64: type = ColumnType::I64; break;
              case FieldKind::F64: type = ColumnType::F64; break;
              case FieldKind::Bool: type = ColumnType::Bool; break;
              case FieldKind::Date: type = ColumnType::DateTime; break;
              case FieldKind::Bytes: type = ColumnType::Bytes; break;
              case FieldKind::IpAddr: type = ColumnType::IpAddr; break;
              default: break;
            }
          }
        },
        entry.options());
    if (type) out.emplace_back(entry.name(), *type);
  }
  return out;
}

Status merge_fast_fields(const IndexMerger& merger, const DocMapping& mapping, WriteHandle& out) {
  std::vector<std::shared_ptr<const columnar::ColumnarReader>> columnars;
  for (const auto& r : merger.readers) {
    // The row mappings below are built from the readers' document ids, so a column file with
    // another row count could not be lined up with them.
    if (r->fast_fields().columnar().num_docs() != r->max_doc())
      return fail(QuarrixError::data_corruption("the fast-field file of a segment counts another number of documents"));
    columnars.emplace_back(r, &r->fast_fields().columnar());  // shares the reader's lifetime
  }
  std::optional<columnar::MergeMapping> rows;
  // Without deletes the rows are simply placed one reader after another, and the running counts
  // describe that fully. Otherwise each new row names its source.
  if (!mapping.any_deletes) {
    rows.emplace(columnar::StackedMapping{columnar::cumulative_doc_counts(columnars)});
  } else {
    columnar::ShuffledMapping shuffled;
    shuffled.new_to_old = mapping.new_to_old;
    for (const auto& r : merger.readers) {
      if (!has_deletes(*r)) {
        // An empty entry stands for a reader without deletes. It is still added so that `alive`
        // keeps one entry per reader, in reader order.
        shuffled.alive.emplace_back();
        continue;
      }
      BitSet bits = BitSet::with_max_value(r->max_doc());
      for (DocId d = 0; d < r->max_doc(); ++d)
        if (is_alive(*r, d)) bits.insert(d);
      shuffled.alive.emplace_back(std::move(bits));
    }
    rows.emplace(std::move(shuffled));
  }
  HandleSink sink(out);
  return lift_status(columnar::merge_columnar_files(columnars, required_columns(*merger.schema), *rows, sink));
}

}  // namespace

// `alive_sets` runs parallel to `segments`; where it is shorter, the remaining segments are opened
// without one. Skipped segments make a reader's ordinal differ from its place in `segments`, so
// later steps use ordinals in `readers`.
Result<IndexMerger> open_index_merger(std::shared_ptr<const Schema> schema, const std::vector<Segment>& segments,
                                      std::vector<std::optional<AliveSet>> alive_sets) {
  IndexMerger merger;
  merger.schema = std::move(schema);
  // Kept in 64 bits so that the sum cannot wrap before the limit is tested; it is narrowed after
  // that test. A total equal to the limit is refused too.
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    std::optional<AliveSet> alive;
    if (i < alive_sets.size()) alive = std::move(alive_sets[i]);
    // Even a segment whose meta counts no document, or every document deleted, is checked whole: its
    // files must bear that out before it is left out of the merge.
    auto reader = open_checked_merge_source(segments[i], std::move(alive));
    if (!reader) return fail(reader.error());
    if ((*reader)->num_docs() == 0) continue;
    total += (*reader)->num_docs();
    merger.readers.push_back(std::move(*reader));
  }
  if (total >= kMaxMergedDocs) {
    return fail(QuarrixError::invalid_argument("The segment resulting from this merge would have " + std::to_string(total) +
                                               " docs,which exceeds the limit " + std::to_string(kMaxMergedDocs) + "."));
  }
  merger.max_doc = static_cast<std::uint32_t>(total);
  return merger;
}

namespace {

// The mapping is built once and handed to the steps that need it. The fieldnorms must be closed
// before they are opened here, and the serializer is closed last, when all outputs are filled. The
// first error ends the merge, and merge_segments does the cleaning up.
Result<std::uint32_t> write_merged_segment(const IndexMerger& merger, SegmentSerializer& serializer) {
  const DocMapping mapping = build_doc_mapping(merger);
  if (auto st = merge_fieldnorms(merger, mapping, serializer); !st) return fail(st.error());

  auto fieldnorm_body = lift(serializer.segment().open_read(SegmentComponent::FieldNorms));
  if (!fieldnorm_body) return fail(fieldnorm_body.error());
  auto fieldnorms = lift(CompositeFile::open(*fieldnorm_body));
  if (!fieldnorms) return fail(fieldnorms.error());

  InvertedIndexSerializer& postings = serializer.postings_serializer();
  for (std::uint32_t field = 0; field < merger.schema->num_fields(); ++field) {
    if (!merger.schema->fields()[field].is_indexed()) continue;
    if (auto st = merge_field_postings(merger, mapping, field, *fieldnorms, postings); !st) return fail(st.error());
  }
  if (auto st = merge_store(merger, serializer.store_writer()); !st) return fail(st.error());
  if (auto st = merge_fast_fields(merger, mapping, serializer.fast_field_write()); !st) return fail(st.error());
  if (auto st = close_segment_serializer(std::move(serializer)); !st) return fail(st.error());
  return merger.max_doc;
}

// The files of a merge that failed: nothing refers to them, so none is left behind.
void remove_segment_files(const Segment& segment) {
  // Removal goes through all components and ignores errors, so one that fails does not keep the
  // rest from being tried.
  for (SegmentComponent component : kAllSegmentComponents) {
    (void)remove_index_file(segment.index().directory(), segment.component_path(component).string());
  }
}

}  // namespace

Result<std::uint32_t> merge_segments(const IndexMerger& merger, SegmentSerializer serializer) {
  // Copied before the serializer is moved from and destroyed, as the cleanup still needs to know
  // the segment.
  const Segment target = serializer.segment();
  Result<std::uint32_t> written = fail(QuarrixError::internal_error("the merge did not run"));
  {
    // Dropped before its files go: an unfinished store writer ends its compressor thread first.
    SegmentSerializer out = std::move(serializer);
    written = write_merged_segment(merger, out);
  }
  // On success the value is the number of documents in the new segment; on failure the first error
  // is passed on, whatever the removal did.
  if (!written) remove_segment_files(target);
  return written;
}

}  // namespace quarrix
