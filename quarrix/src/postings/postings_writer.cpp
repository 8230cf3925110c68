#include "quarrix/src/postings/postings_writer.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace quarrix {

namespace {

using stacker::Addr;

std::uint32_t read_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

QuarrixError arena_full(const std::length_error& e) {
  return QuarrixError::system_error(std::string("indexing memory is full: ") + e.what());
}

template <typename Recorder>
class RecorderPostingsWriter final : public FieldPostingsWriter {
 public:
  Status record_occurrence(DocId doc, std::uint32_t position, std::span<const std::uint8_t> key,
                           IndexingArenas& arenas) override {
    // A key the table cannot hold whole is left out rather than cut into another term.
    if (key.size() > stacker::SharedArenaHashMap::kMaxKeyLen) return {};
    try {
      record(doc, position, key, arenas);
    } catch (const std::length_error& e) {
      return fail(arena_full(e));
    }
    return {};
  }

  Status index_text(DocId doc, TokenStream& tokens, std::vector<std::uint8_t>& key, IndexingArenas& arenas,
                    IndexingCursor& cursor) override {
    // Tokens are gathered a batch at a time (keys, positions, hashes) and recorded in their order
    // afterwards, each lookup's slot, entry and postings tail fetched into the cache some tokens ahead:
    // the table and the postings are far larger than the cache, and most tokens would otherwise wait
    // on three misses in a row.
    const std::size_t prefix = key.size();
    const std::uint32_t start = cursor.end_position;
    std::uint32_t end = start;
    std::uint32_t count = 0;
    const stacker::SharedArenaHashMap& table = arenas.term_table;
    const std::span<const std::uint8_t> prefix_bytes(key.data(), prefix);
    bool more = true;
    while (more) {
      keys_.clear();
      batch_.clear();
      more = tokens.fill_keys(prefix_bytes, kBatch, keys_);
      for (const TokenKeys::Entry& t : keys_.entries()) {
        if (t.len - prefix > kMaxTokenLen || t.len > stacker::SharedArenaHashMap::kMaxKeyLen) continue;
        const auto position = static_cast<std::uint32_t>(start + t.position);
        end = std::max(end, static_cast<std::uint32_t>(position + t.position_length));
        batch_.push_back(PendingToken{t.at, static_cast<std::uint32_t>(t.len), position,
                                      stacker::murmurhash2(std::span<const std::uint8_t>(keys_.bytes() + t.at, t.len))});
      }
      const std::size_t n = batch_.size();
      try {
        for (std::size_t i = 0; i < n; ++i) {
          if (i + kSlotAhead < n) table.prefetch_slot(batch_[i + kSlotAhead].hash);
          if (i + kEntryAhead < n) {
            const PendingToken& t = batch_[i + kEntryAhead];
            table.prefetch_entry(arenas.table_arena, t.hash, t.key_len, sizeof(Recorder));
          }
          if (i + kTailAhead < n) {
            const PendingToken& t = batch_[i + kTailAhead];
            if (const auto r = table.peek<Recorder>(arenas.table_arena, t.hash, t.key_len);
                r && r->list.tail != stacker::kNullAddr && (r->list.tail >> 20) < arenas.postings_arena.num_pages()) {
              __builtin_prefetch(arenas.postings_arena.bytes(r->list.tail));
            }
          }
          const PendingToken& t = batch_[i];
          record_hashed(doc, t.position, std::span<const std::uint8_t>(keys_.bytes() + t.key_at, t.key_len),
                        t.hash, arenas);
          ++count;
        }
      } catch (const std::length_error& e) {
        return fail(arena_full(e));
      }
    }
    cursor.end_position = end + 1;
    cursor.num_tokens += count;
    return {};
  }

  Status serialize(std::span<const TermEntry> entries, std::span<const std::string> /*ordered_paths*/,
                   const IndexingArenas& arenas, TermPostingsSink& sink) const override {
    std::vector<std::uint8_t> buffer;
    std::vector<std::uint32_t> positions;
    // Terms come in key order, their entries and postings scattered over the arenas: each term's
    // entry and then its first postings block are fetched into the cache some terms ahead.
    constexpr std::size_t kEntryAhead = 8;
    constexpr std::size_t kListAhead = 4;
    const std::size_t n = entries.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (i + kEntryAhead < n) {
        const TermEntry& ahead = entries[i + kEntryAhead];
        __builtin_prefetch(ahead.value.data());
        __builtin_prefetch(arenas.table_arena.bytes(ahead.addr) + sizeof(Recorder) - 1);
      }
      if (i + kListAhead < n) {
        const Recorder r = arenas.table_arena.read<Recorder>(entries[i + kListAhead].addr);
        if (!r.list.empty() && (r.list.head >> 20) < arenas.postings_arena.num_pages()) {
          __builtin_prefetch(arenas.postings_arena.bytes(r.list.head));
        }
      }
      const TermEntry& entry = entries[i];
      if (auto s = serialize_term<Recorder>(entry.value, entry.addr, arenas, buffer, positions, sink); !s) return s;
    }
    return {};
  }

  std::uint64_t total_tokens() const override { return total_tokens_; }

  // One occurrence of a key the table can hold; a full arena throws std::length_error.
  void record(DocId doc, std::uint32_t position, std::span<const std::uint8_t> key, IndexingArenas& arenas) {
    record_hashed(doc, position, key, stacker::murmurhash2(key), arenas);
  }
  void record_hashed(DocId doc, std::uint32_t position, std::span<const std::uint8_t> key, std::uint32_t hash,
                     IndexingArenas& arenas) {
    bool found = false;
    const Addr at = arenas.term_table.find_or_insert_hashed<Recorder>(
        arenas.table_arena, key, hash, [&] { return Recorder::start(arenas.postings_arena, doc, position); }, found);
    if (found) {
      if constexpr (requires { Recorder::record_in_place(arenas.table_arena, at, arenas.postings_arena, doc, position); }) {
        // Changed in place: a recorder copied out, changed and copied back whole stalls on every token.
        Recorder::record_in_place(arenas.table_arena, at, arenas.postings_arena, doc, position);
      } else {
        Recorder r = arenas.table_arena.read<Recorder>(at);
        r.record(arenas.postings_arena, doc, position);
        arenas.table_arena.write(at, r);
      }
    }
    ++total_tokens_;
  }

  template <typename R>
  static Status serialize_term(std::span<const std::uint8_t> term, Addr addr, const IndexingArenas& arenas,
                               std::vector<std::uint8_t>& buffer, std::vector<std::uint32_t>& positions,
                               TermPostingsSink& sink) {
    const R recorder = arenas.table_arena.read<R>(addr);
    if (auto s = sink.new_term(term, recorder.doc_freq(), R::kTermFreqs); !s) return s;
    buffer.clear();
    recorder.list.read_to_end(arenas.postings_arena, buffer);
    if (auto s = recorder.serialize(buffer, positions, sink); !s) return s;
    return sink.close_term();
  }

 private:
  struct PendingToken {
    std::size_t key_at;
    std::uint32_t key_len;
    std::uint32_t position;
    std::uint32_t hash;
  };
  // How many tokens ahead of its upsert a token's slot, entry and postings tail are fetched.
  static constexpr std::size_t kSlotAhead = 12;
  static constexpr std::size_t kEntryAhead = 8;
  static constexpr std::size_t kTailAhead = 4;
  static constexpr std::size_t kBatch = 256;  // tokens gathered at a time (bounds the batch's memory)

  std::uint64_t total_tokens_ = 0;
  // index_text's batch, kept between calls for its buffers.
  TokenKeys keys_;
  std::vector<PendingToken> batch_;
};

// Text values go to a writer with the field's recorder, every other JSON value docs-only.
template <typename Recorder>
class JsonPostingsWriter final : public FieldPostingsWriter {
 public:
  Status record_occurrence(DocId doc, std::uint32_t position, std::span<const std::uint8_t> key,
                           IndexingArenas& arenas) override {
    return non_text_.record_occurrence(doc, position, key, arenas);
  }
  Status index_text(DocId doc, TokenStream& tokens, std::vector<std::uint8_t>& key, IndexingArenas& arenas,
                    IndexingCursor& cursor) override {
    return text_.index_text(doc, tokens, key, arenas, cursor);
  }
  std::uint64_t total_tokens() const override { return text_.total_tokens() + non_text_.total_tokens(); }

  Status serialize(std::span<const TermEntry> entries, std::span<const std::string> ordered_paths,
                   const IndexingArenas& arenas, TermPostingsSink& sink) const override {
    std::vector<std::uint8_t> term;
    std::vector<std::uint8_t> buffer;
    std::vector<std::uint32_t> positions;
    std::size_t path_len = 0;
    bool first = true;
    std::uint32_t path_id = 0;
    for (const TermEntry& entry : entries) {
      if (first || entry.ordered_path_id != path_id) {
        if (entry.ordered_path_id >= ordered_paths.size()) {
          return fail(QuarrixError::internal_error("JSON term of an unknown path"));
        }
        first = false;
        path_id = entry.ordered_path_id;
        term.clear();
        for (char c : ordered_paths[path_id]) term.push_back(c == '\0' ? '0' : static_cast<std::uint8_t>(c));
        term.push_back(0);
        path_len = term.size();
      }
      term.resize(path_len);
      term.insert(term.end(), entry.value.begin(), entry.value.end());
      const std::uint8_t code = entry.value.empty() ? 0 : entry.value[0];
      Status s;
      switch (code) {
        case 'b': case 'd': case 'f': case 'h': case 'i': case 'j': case 'o': case 'p': case 'u':
          s = RecorderPostingsWriter<Recorder>::template serialize_term<DocRecorder>(term, entry.addr, arenas, buffer,
                                                                                    positions, sink);
          break;
        case 's':
          s = RecorderPostingsWriter<Recorder>::template serialize_term<Recorder>(term, entry.addr, arenas, buffer,
                                                                                 positions, sink);
          break;
        default:
          return fail(QuarrixError::internal_error("Invalid type code in JSON term"));
      }
      if (!s) return s;
    }
    return {};
  }

 private:
  RecorderPostingsWriter<Recorder> text_;
  RecorderPostingsWriter<DocRecorder> non_text_;
};

}  // namespace

namespace {

// A key's first eight bytes as a big-endian number, zeros past its end: two keys whose prefixes differ
// are in the order of their prefixes.
std::uint64_t key_prefix(std::span<const std::uint8_t> key) {
  std::uint64_t prefix = 0;
  for (std::size_t i = 0; i < 8; ++i) prefix = prefix << 8 | (i < key.size() ? key[i] : 0);
  return prefix;
}

}  // namespace

std::vector<TermEntry> field_term_entries(const IndexingArenas& arenas, std::uint32_t field, bool json,
                                          std::span<const std::uint32_t> ordered_path_ids) {
  std::vector<TermEntry> entries;
  entries.reserve(arenas.term_table.len());  // every field's terms share the table: an upper bound
  const std::size_t head = json ? 8 : 4;
  arenas.term_table.for_each(arenas.table_arena, [&](stacker::KeyBytes key, Addr value_addr) {
    if (key.size() < head || read_be32(key.data()) != field) return;
    TermEntry e;
    e.field = field;
    e.addr = value_addr;
    e.value = key.subspan(head);
    if (json) {
      const std::uint32_t unordered = read_be32(key.data() + 4);
      e.ordered_path_id = unordered < ordered_path_ids.size() ? ordered_path_ids[unordered] : unordered;
    }
    entries.push_back(e);
  });
  // Sorted through small records holding each key's prefix, so most comparisons never read the keys in
  // the arena.
  struct SortKey {
    std::uint32_t path;
    std::uint32_t entry;
    std::uint64_t prefix;
  };
  std::vector<SortKey> keys(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    keys[i] = {entries[i].ordered_path_id, static_cast<std::uint32_t>(i), key_prefix(entries[i].value)};
  std::sort(keys.begin(), keys.end(), [&entries](const SortKey& a, const SortKey& b) {
    if (a.path != b.path) return a.path < b.path;
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const auto& x = entries[a.entry].value;
    const auto& y = entries[b.entry].value;
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
  });
  std::vector<TermEntry> sorted;
  sorted.reserve(entries.size());
  for (const SortKey& k : keys) sorted.push_back(entries[k.entry]);
  return sorted;
}

std::unique_ptr<FieldPostingsWriter> make_postings_writer_for_code(std::uint8_t record_option, bool json_field) {
  switch (record_option) {
    case 0:
      if (json_field) return std::make_unique<JsonPostingsWriter<DocRecorder>>();
      return std::make_unique<RecorderPostingsWriter<DocRecorder>>();
    case 1:
      if (json_field) return std::make_unique<JsonPostingsWriter<FreqRecorder>>();
      return std::make_unique<RecorderPostingsWriter<FreqRecorder>>();
    default:
      break;
  }
  if (json_field) return std::make_unique<JsonPostingsWriter<PositionRecorder>>();
  return std::make_unique<RecorderPostingsWriter<PositionRecorder>>();
}

}  // namespace quarrix
