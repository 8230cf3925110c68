/*
 * Turns the description of a small segment into real component files and returns the meta that
 * names them. Bodies are first gathered in memory per component, then overridden or left out as
 * the description asks, and only then written, so a test can damage one file and keep the others
 * intact. The document store is the exception and is streamed straight to its file. Deletes come
 * last, because their record has to be in the meta through which their file is opened.
 */
#include "quarrix/src/index/tests/test_segment_writer.hpp"

#include <stdexcept>

#include "quarrix/columnar/byte_sink.hpp"
#include "quarrix/columnar/writer/columnar_writer.hpp"
#include "quarrix/common/vint.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/postings/postings_serializer.hpp"
#include "quarrix/src/store/store_writer.hpp"
#include "quarrix/src/termdict/term_dictionary.hpp"

namespace quarrix::testing {
namespace {

// Throws instead of using a test assertion, so a fixture that could not be written stops the test
// at once rather than letting it read a partial segment.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test segment: ") + what);
}

void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void write_component(const Segment& segment, SegmentComponent component, const std::vector<std::uint8_t>& body) {
  auto handle = segment.open_write(component);
  check(handle.has_value(), "open_write");
  check(handle->write_all(std::span(body)).has_value(), "write");
  // The write ends with an explicit terminate, whose failure is checked like that of the write
  // itself.
  check(handle->terminate().has_value(), "terminate");
}

}  // namespace

// The count and the words are written as given, with no check that they agree, which lets tests
// build bodies with stray bits or missing words.
std::vector<std::uint8_t> deletes_body(std::uint32_t bit_count, const std::vector<std::uint64_t>& words) {
  std::vector<std::uint8_t> out;
  put_le(out, bit_count, 4);
  for (auto w : words) put_le(out, w, 8);
  return out;
}

SegmentMeta write_segment_deletes(const Index& index, SegmentMeta meta, const std::vector<DocId>& deleted) {
  if (deleted.empty()) return meta;
  const std::uint32_t n = meta.max_doc();
  // Rounds up to whole words: 4 documents need one word and 70 need two.
  std::vector<std::uint64_t> words((n + 63) / 64, 0);
  // Only bits below n are set, so the unused tail of the last word stays zero.
  for (std::uint32_t d = 0; d < n; ++d) words[d / 64] |= std::uint64_t{1} << (d % 64);
  // The ids in `deleted` must be below max_doc and distinct, because the record counts the list's
  // length while a repeated id clears only one bit.
  for (DocId d : deleted) words[d / 64] &= ~(std::uint64_t{1} << (d % 64));
  meta = meta.with_delete_meta(static_cast<std::uint32_t>(deleted.size()), 1);
  write_component(Segment(index, meta), SegmentComponent::Delete, deletes_body(n, words));
  return meta;
}

// Section bodies come first, then the table of contents, then its length in four bytes, so a
// reader starts from the end of the file.
std::vector<std::uint8_t> composite_body(const std::map<std::uint32_t, std::vector<std::uint8_t>>& sections) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> toc;
  vint_write_u64(sections.size(), toc);
  std::uint64_t previous = 0;
  for (const auto& [field, bytes] : sections) {
    // Starts are stored as distances from the previous start: sections of 10 and 5 bytes give 0
    // and 10. No end is stored for the last section; the table of contents begins there.
    vint_write_u64(out.size() - previous, toc);
    previous = out.size();
    put_le(toc, field, 4);
    vint_write_u64(0, toc);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  out.insert(out.end(), toc.begin(), toc.end());
  put_le(out, toc.size(), 4);
  return out;
}

SegmentMeta write_test_segment(const Index& index, const TestSegment& spec) {
  Segment segment = index.new_segment().with_max_doc(spec.max_doc);
  std::map<SegmentComponent, std::vector<std::uint8_t>> bodies;

  std::map<std::uint32_t, std::vector<std::uint8_t>> terms, postings, positions;
  for (const auto& f : spec.fields) {
    std::vector<std::uint8_t> post;
    // The postings section opens with the token total, and the terms' postings follow it.
    put_le(post, f.total_tokens, 8);
    auto builder = TermDictionaryBuilder::create();
    std::uint64_t at = 0;
    // The map yields the terms in byte order, so the dictionary builder receives them sorted.
    for (const auto& [text, docs] : f.terms) {
      PostingsSerializer s(f.option);
      for (DocId d : docs) s.write_doc(d, 1);
      std::vector<std::uint8_t> bytes;
      s.close_term(bytes);
      // The range counts from the end of the eight-byte token total, which is why `at` starts at 0
      // while `post` already holds 8 bytes. The positions range is empty.
      TermInfo info{static_cast<std::uint32_t>(docs.size()), {at, at + bytes.size()}, {0, 0}};
      at += bytes.size();
      post.insert(post.end(), bytes.begin(), bytes.end());
      check(builder->insert(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), info)
                .has_value(),
            "term insert");
    }
    auto dict = std::move(*builder).finish();
    check(dict.has_value(), "dictionary");
    // The type word goes behind the finished dictionary. A raw_termdict replaces the whole
    // section, this word included.
    put_le(*dict, 1, 4);
    if (f.termdict_section) terms[f.field] = f.raw_termdict.value_or(*dict);
    postings[f.field] = std::move(post);
    if (f.positions_section) positions[f.field] = {};
  }
  bodies[SegmentComponent::Terms] = composite_body(terms);
  bodies[SegmentComponent::Postings] = composite_body(postings);
  bodies[SegmentComponent::Positions] = composite_body(positions);
  bodies[SegmentComponent::FieldNorms] = composite_body(spec.fieldnorms);

  columnar::ColumnarWriter columns;
  for (const auto& [name, values] : spec.str_columns) {
    for (std::size_t d = 0; d < values.size(); ++d) {
      check(columns.record_str(static_cast<std::uint32_t>(d), name, values[d]).has_value(), "column value");
    }
  }
  std::vector<std::uint8_t> fast;
  columnar::VecSink sink(fast);
  check(columns.serialize(spec.max_doc, sink).has_value(), "columnar");
  bodies[SegmentComponent::FastFields] = std::move(fast);

  // Runs after the real bodies are built, so a raw body wins over them; a component in left_out is
  // then not written even if it has a raw body.
  for (auto& [component, body] : spec.raw_components) bodies[component] = body;
  for (const auto& [component, body] : bodies) {
    if (!spec.left_out.contains(component)) write_component(segment, component, body);
  }
  if (!spec.left_out.contains(SegmentComponent::Store)) {
    auto handle = segment.open_write(SegmentComponent::Store);
    check(handle.has_value(), "store open");
    StoreWriter writer(std::move(*handle), Compressor::None, 16384, false);
    for (std::uint32_t d = 0; d < spec.max_doc; ++d) {
      const std::string doc = "doc " + std::to_string(d);
      check(writer.store(std::span(reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size())).has_value(),
            "store");
    }
    check(writer.close().has_value(), "store close");
  }

  SegmentMeta meta = segment.meta();
  if (spec.deletes) {
    meta = meta.with_delete_meta(spec.deletes->num_deleted, spec.deletes->opstamp);
    // A record of zero deleted documents gets no file. Otherwise the body goes out as given, even
    // where it contradicts the count.
    if (spec.deletes->num_deleted > 0) write_component(Segment(index, meta), SegmentComponent::Delete, spec.deletes->body);
  }
  return meta;
}

// Segments written above are not listed anywhere until this call puts their metas into the index's
// meta file.
void commit_segments(const Index& index, const std::vector<SegmentMeta>& segments, Opstamp opstamp) {
  IndexMeta meta{index.settings(), segments, index.schema(), opstamp, std::nullopt};
  check(save_index_meta(meta, index.directory()).has_value(), "meta.json");
}

}  // namespace quarrix::testing
