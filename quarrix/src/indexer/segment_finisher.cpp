/*
 * Flushes a filled segment writer into its segment's files and closes them. Fieldnorms are written
 * and opened again first, because the postings are serialized with the norms read back from there.
 * The fast-field columns are then serialized on a second thread while the calling thread writes
 * postings field by field; the two share the writer but have separate outputs. Both must have
 * ended before the outputs are closed: the postings first, then the fast-field handle, then the
 * rest of the serializer.
 */
#include "quarrix/src/indexer/segment_finisher.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "quarrix/columnar/byte_sink.hpp"
#include "quarrix/src/directory/composite_file.hpp"
#include "quarrix/src/postings/field_postings_serializer.hpp"

namespace quarrix {

namespace {

class HandleSink final : public columnar::ByteSink {
 public:
  explicit HandleSink(WriteHandle& out) : out_(out) {}
  IoStatus write_all(columnar::ByteSpan data) override { return out_.write_all(data); }
  IoStatus flush() override { return out_.flush(); }

 private:
  WriteHandle& out_;
};

template <typename T, typename E>
Result<T> open_or_fail(tl::expected<T, E> opened) {
  if (!opened) return fail(QuarrixError(std::move(opened.error())));
  return std::move(*opened);
}

}  // namespace

// The failed check comes before adopt_serializer, so a refused writer opens no outputs. A writer
// that already has a serializer keeps it, and `segment` is then not looked at.
Status finish_segment(SegmentWriter& writer, const Segment& segment) {
  if (writer.failed()) return fail(failed_writer_error());
  if (!writer.has_serializer()) {
    if (auto st = writer.adopt_serializer(segment); !st) return st;
  }
  return finish_segment(writer);
}

Status finish_segment(SegmentWriter& writer) {
  if (writer.failed()) return fail(failed_writer_error());
  const std::uint32_t max_doc = writer.max_doc();
  if (max_doc == 0) throw std::logic_error("assertion failed: max_doc > 0");
  const Schema& schema = writer.schema();
  SegmentSerializer& serializer = writer.serializer();
  const Segment& segment = serializer.segment();
  writer.fieldnorms().fill_fieldnorms_to_max_doc(max_doc);

  // 1-2. Fieldnorms, written and read back.
  if (auto fieldnorms = serializer.take_fieldnorms_serializer()) {
    if (auto st = writer.fieldnorms().serialize(*fieldnorms); !st) return fail(QuarrixError(st.error()));
    if (auto st = fieldnorms->close(); !st) return fail(QuarrixError(st.error()));
  }
  auto fieldnorm_body = open_or_fail(segment.open_read(SegmentComponent::FieldNorms));
  if (!fieldnorm_body) return fail(fieldnorm_body.error());
  auto fieldnorm_file = CompositeFile::open(*fieldnorm_body);
  if (!fieldnorm_file) return fail(QuarrixError(fieldnorm_file.error()));

  // 3. The outputs.
  InvertedIndexSerializer inverted = serializer.take_postings_serializer();
  WriteHandle fast_out = serializer.take_fast_field_write();

  // 4. Fast fields on their own thread.
  std::mutex fast_lock;
  Status fast_result;
  // The lambda captures locals by reference, so the thread has to be joined before this function
  // is left, by return or by exception; destroying a std::thread that is still joinable would end
  // the process.
  std::thread fast_thread([&] {
    HandleSink sink(fast_out);
    IoStatus st = writer.fast_fields().columnar().serialize(max_doc, sink);
    std::lock_guard<std::mutex> guard(fast_lock);
    if (!st) fast_result = fail(QuarrixError(st.error()));
  });

  // 5. Postings on this thread.
  const auto write_postings = [&]() -> Status {
    IndexingArenas& arenas = writer.arenas();
    std::vector<std::pair<std::string, std::uint32_t>> paths(arenas.json_path_ids.begin(), arenas.json_path_ids.end());
    std::sort(paths.begin(), paths.end());
    // Indexed by a path's old id, so the ids must lie below paths.size(); at() throws otherwise.
    // With the ids b=0 and a=1 the sorted order is a, b: this table becomes {1, 0} and
    // ordered_paths {a, b}.
    std::vector<std::uint32_t> unordered_to_ordered(paths.size());
    std::vector<std::string> ordered_paths;
    ordered_paths.reserve(paths.size());
    for (std::uint32_t ordered = 0; ordered < paths.size(); ++ordered) {
      unordered_to_ordered.at(paths[ordered].second) = ordered;
      ordered_paths.push_back(paths[ordered].first);
    }
    for (std::uint32_t field = 0; field < schema.num_fields(); ++field) {
      const FieldEntry& entry = schema.fields()[field];
      if (!entry.is_indexed()) continue;
      const bool json = entry.kind() == FieldKind::JsonObject;
      const auto entries = field_term_entries(arenas, field, json, unordered_to_ordered);
      // A field that recorded no terms is not opened in the postings output at all.
      if (entries.empty()) continue;
      std::optional<FieldNormReader> norms;
      auto section = fieldnorm_file->open_read(field);
      if (!section) return fail(QuarrixError(section.error()));
      if (*section) {
        auto bytes = (*section)->read_bytes();
        if (!bytes) return fail(QuarrixError(bytes.error()));
        norms.emplace(std::move(*bytes));
      }
      RecordOption option = RecordOption::Basic;
      if (const auto* t = std::get_if<TextOptions>(&entry.options()); t != nullptr && t->indexing) option = t->indexing->record;
      if (const auto* j = std::get_if<JsonObjectOptions>(&entry.options()); j != nullptr && j->indexing) option = j->indexing->record;
      FieldPostingsWriter& field_postings = writer.postings_writer(field);
      // The norms pointer is null for a field without a fieldnorms section. `norms` stays alive
      // until after close_field, at the end of this pass.
      auto field_serializer = inverted.open_field(field, option, field_postings.total_tokens(),
                                                  norms ? &*norms : nullptr, max_doc);
      if (!field_serializer) return fail(field_serializer.error());
      if (auto st = field_postings.serialize(entries, ordered_paths, arenas, **field_serializer); !st) return st;
      if (auto st = (*field_serializer)->close_field(); !st) return st;
    }
    return {};
  };
  Status postings_result;
  try {
    postings_result = write_postings();
  } catch (...) {
    fast_thread.join();
    throw;
  }
  // 6-7.
  fast_thread.join();
  // When both threads failed, the postings error is the one returned.
  if (!postings_result) return postings_result;
  if (!fast_result) return fast_result;
  if (auto st = inverted.close(); !st) return st;
  // Terminated here and not by the thread that filled it: after the join no write can follow.
  if (auto st = fast_out.terminate(); !st) return fail(QuarrixError(st.error()));
  return std::move(serializer).close();
}

}  // namespace quarrix
