#pragma once
// The per-term recorders of the in-memory postings. Each is a trivially copyable state kept as the
// term's value in the term table; its documents accumulate in a byte list in the postings arena:
//   DocRecorder       VInt(doc delta)
//   FreqRecorder      VInt(doc delta), VInt(term frequency); the last document's frequency stays in the state
//   PositionRecorder  VInt(doc delta), VInt(position + 1)..., VInt(0); the last document has no closing 0
// The first delta of a term is relative to 0.

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <cstdint>
#include <span>
#include <vector>

#include "quarrix/common/doc_id.hpp"
#include "quarrix/common/vint.hpp"
#include "quarrix/src/error/quarrix_error.hpp"
#include "quarrix/stacker/exp_unrolled_linked_list.hpp"

namespace quarrix {

// Receives the terms of one field in term order: new_term, write_doc per document, close_term.
class TermPostingsSink {
 public:
  virtual ~TermPostingsSink() = default;
  virtual Status new_term(std::span<const std::uint8_t> term, std::uint32_t doc_freq, bool term_freq_enabled) = 0;
  // `position_deltas` holds the first position, then the differences; empty without positions.
  virtual Status write_doc(DocId doc, std::uint32_t term_freq, std::span<const std::uint32_t> position_deltas) = 0;
  virtual Status close_term() = 0;

  // write_doc for the per-document loop of serialization: false on failure, the error then kept for
  // take_error(). Sinks whose documents cannot fail answer without building a status.
  virtual bool push_doc(DocId doc, std::uint32_t term_freq, std::span<const std::uint32_t> position_deltas) {
    auto st = write_doc(doc, term_freq, position_deltas);
    if (st) return true;
    error_ = std::move(st.error());
    return false;
  }
  QuarrixError take_error() {
    QuarrixError error = error_ ? std::move(*error_) : QuarrixError::internal_error("document refused");
    error_.reset();
    return error;
  }

 private:
  std::optional<QuarrixError> error_;
};

namespace recorder_detail {
// Up to three u32 VInts gathered for one append.
struct VIntBuffer {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t len = 0;
  void push(std::uint64_t value) {
    while (value >= 128) {
      bytes[len++] = static_cast<std::uint8_t>(value & 0x7F);
      value >>= 7;
    }
    bytes[len++] = static_cast<std::uint8_t>(value | 0x80);
  }
  void append_to(stacker::ExpUnrolledLinkedList& list, stacker::MemoryArena& arena) const {
    list.extend(arena, std::span<const std::uint8_t>(bytes.data(), len));
  }
};
inline void write_vint(stacker::ExpUnrolledLinkedList& list, stacker::MemoryArena& arena, std::uint64_t value) {
  std::array<std::uint8_t, kMaxVIntU64Bytes> buffer{};
  const std::size_t n = vint_encode_u64(value, buffer);
  list.extend(arena, std::span<const std::uint8_t>(buffer.data(), n));
}
// The next VInt (a u32 of at most 5 bytes) of `bytes` from `pos` into `out`, advancing `pos`; false
// for a cut-off or over-long encoding.
inline bool next_vint(std::span<const std::uint8_t> bytes, std::size_t& pos, std::uint32_t& out) {
  std::uint64_t value = 0;
  const std::size_t limit = std::min(bytes.size(), pos + 5);
  for (std::size_t i = pos; i < limit; ++i) {
    const std::uint8_t b = bytes[i];
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * (i - pos));
    if ((b & 0x80) != 0) {
      if (value > 0xFFFFFFFFULL) return false;
      out = static_cast<std::uint32_t>(value);
      pos = i + 1;
      return true;
    }
  }
  return false;
}
inline QuarrixError invalid_vint() { return QuarrixError::data_corruption("Corrupted data. Invalid VInt 32"); }
// The next VInt of `bytes` from `pos`, advancing it.
inline Result<std::uint32_t> read_vint(std::span<const std::uint8_t> bytes, std::size_t& pos) {
  std::uint32_t value = 0;
  if (!next_vint(bytes, pos, value)) return fail(invalid_vint());
  return value;
}
}  // namespace recorder_detail

struct DocRecorder {
  static constexpr bool kTermFreqs = false;
  stacker::ExpUnrolledLinkedList list;
  DocId current_doc = 0;

  static DocRecorder start(stacker::MemoryArena& arena, DocId doc, std::uint32_t /*position*/) {
    DocRecorder r;
    recorder_detail::VIntBuffer out;
    out.push(doc);
    out.append_to(r.list, arena);
    r.current_doc = doc;
    return r;
  }
  void record(stacker::MemoryArena& arena, DocId doc, std::uint32_t /*position*/) {
    if (doc == current_doc) return;
    recorder_detail::VIntBuffer out;
    out.push(doc - current_doc);
    out.append_to(list, arena);
    current_doc = doc;
  }
  std::uint32_t doc_freq() const { return 0; }
  Status serialize(std::span<const std::uint8_t> bytes, std::vector<std::uint32_t>& /*positions*/,
                   TermPostingsSink& sink) const {
    std::size_t pos = 0;
    DocId doc = 0;
    while (pos < bytes.size()) {
      std::uint32_t delta = 0;
      if (!recorder_detail::next_vint(bytes, pos, delta)) return fail(recorder_detail::invalid_vint());
      doc += delta;
      if (!sink.push_doc(doc, 0, {})) return fail(sink.take_error());
    }
    return {};
  }
};

struct FreqRecorder {
  static constexpr bool kTermFreqs = true;
  stacker::ExpUnrolledLinkedList list;
  DocId current_doc = 0;
  std::uint32_t current_tf = 0;
  std::uint32_t term_doc_freq = 0;

  static FreqRecorder start(stacker::MemoryArena& arena, DocId doc, std::uint32_t /*position*/) {
    FreqRecorder r;
    recorder_detail::VIntBuffer out;
    out.push(doc);
    out.append_to(r.list, arena);
    r.current_doc = doc;
    r.current_tf = 1;
    r.term_doc_freq = 1;
    return r;
  }
  void record(stacker::MemoryArena& arena, DocId doc, std::uint32_t /*position*/) {
    if (doc == current_doc) {
      ++current_tf;
      return;
    }
    recorder_detail::VIntBuffer out;
    out.push(current_tf);
    out.push(doc - current_doc);
    out.append_to(list, arena);
    ++term_doc_freq;
    current_tf = 1;
    current_doc = doc;
  }
  std::uint32_t doc_freq() const { return term_doc_freq; }
  Status serialize(std::span<const std::uint8_t> bytes, std::vector<std::uint32_t>& /*positions*/,
                   TermPostingsSink& sink) const {
    std::size_t pos = 0;
    DocId doc = 0;
    while (pos < bytes.size()) {
      std::uint32_t delta = 0;
      if (!recorder_detail::next_vint(bytes, pos, delta)) return fail(recorder_detail::invalid_vint());
      doc += delta;
      std::uint32_t tf = current_tf;
      if (pos < bytes.size() && !recorder_detail::next_vint(bytes, pos, tf)) {
        return fail(recorder_detail::invalid_vint());
      }
      if (!sink.push_doc(doc, tf, {})) return fail(sink.take_error());
    }
    return {};
  }
};

struct PositionRecorder {
  static constexpr bool kTermFreqs = true;
  stacker::ExpUnrolledLinkedList list;
  DocId current_doc = 0;
  std::uint32_t term_doc_freq = 0;

  static PositionRecorder start(stacker::MemoryArena& arena, DocId doc, std::uint32_t position) {
    PositionRecorder r;
    recorder_detail::VIntBuffer out;
    out.push(doc);
    out.push(std::uint64_t{position} + 1);
    out.append_to(r.list, arena);
    r.current_doc = doc;
    r.term_doc_freq = 1;
    return r;
  }
  void record(stacker::MemoryArena& arena, DocId doc, std::uint32_t position) {
    recorder_detail::VIntBuffer out;
    if (doc != current_doc) {
      out.push(0);
      out.push(doc - current_doc);
      ++term_doc_freq;
      current_doc = doc;
    }
    out.push(std::uint64_t{position} + 1);
    out.append_to(list, arena);
  }
  // record() on a recorder stored at `at` in `table`, changing only the fields it changes in place.
  static void record_in_place(stacker::MemoryArena& table, stacker::Addr at, stacker::MemoryArena& arena, DocId doc,
                              std::uint32_t position) {
    constexpr stacker::Addr kDoc = offsetof(PositionRecorder, current_doc);
    constexpr stacker::Addr kDocFreq = offsetof(PositionRecorder, term_doc_freq);
    recorder_detail::VIntBuffer out;
    const auto current = table.read<DocId>(at + kDoc);
    if (doc != current) {
      out.push(0);
      out.push(doc - current);
      table.write<std::uint32_t>(at + kDocFreq, table.read<std::uint32_t>(at + kDocFreq) + 1);
      table.write<DocId>(at + kDoc, doc);
    }
    out.push(std::uint64_t{position} + 1);
    stacker::ExpUnrolledLinkedList::extend_in_place(table, at + offsetof(PositionRecorder, list), arena,
                                                    std::span<const std::uint8_t>(out.bytes.data(), out.len));
  }
  std::uint32_t doc_freq() const { return term_doc_freq; }
  Status serialize(std::span<const std::uint8_t> bytes, std::vector<std::uint32_t>& positions,
                   TermPostingsSink& sink) const {
    std::size_t pos = 0;
    DocId doc = 0;
    while (pos < bytes.size()) {
      std::uint32_t delta = 0;
      if (!recorder_detail::next_vint(bytes, pos, delta)) return fail(recorder_detail::invalid_vint());
      doc += delta;
      positions.clear();
      std::uint32_t previous = 1;
      while (pos < bytes.size()) {
        std::uint32_t v = 0;
        if (!recorder_detail::next_vint(bytes, pos, v)) return fail(recorder_detail::invalid_vint());
        if (v == 0) break;
        positions.push_back(v - previous);
        previous = v;
      }
      if (!sink.push_doc(doc, static_cast<std::uint32_t>(positions.size()), positions)) {
        return fail(sink.take_error());
      }
    }
    return {};
  }
};

}  // namespace quarrix
