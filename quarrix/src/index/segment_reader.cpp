/*
 * Opens a segment's component files into one shared reader, then builds per-field inverted indexes
 * on request. open() stops at the first component that fails, checks the document counts, and
 * settles which documents are alive before it constructs the reader. inverted_index() takes a
 * field's parts from the composite files kept by open() and caches the result under a shared
 * mutex. Field norms are read anew on each request and are not cached.
 */
#include "quarrix/src/index/segment_reader.hpp"

#include "quarrix/src/index/segment_doc_counts.hpp"

#include <mutex>
#include <stdexcept>
#include <type_traits>

namespace quarrix {
namespace {

// Turns a failure to open the file and a failure to parse it into the same error type, so callers
// only have to pass it on.
Result<CompositeFile> open_composite(const Segment& segment, SegmentComponent component) {
  auto body = segment.open_read(component);
  if (!body) return fail(QuarrixError(std::move(body.error())));
  auto composite = CompositeFile::open(*body);
  if (!composite) return fail(QuarrixError(std::move(composite.error())));
  return std::move(*composite);
}

// Whether the field has postings at all, and what they record.
std::pair<bool, RecordOption> indexing_of(const FieldEntry& entry) {
  // The visitor picks a branch by option type at compile time, because the types keep their
  // indexing settings in different members.
  return std::visit(
      [](const auto& o) -> std::pair<bool, RecordOption> {
        using O = std::decay_t<decltype(o)>;
        // Text and JSON fields carry optional indexing settings. When these are absent the record
        // option is just a filler, as the caller looks at it only for indexed fields.
        if constexpr (std::is_same_v<O, TextOptions> || std::is_same_v<O, JsonObjectOptions>) {
          if (!o.indexing) return {false, RecordOption::Basic};
          return {true, o.indexing->record};
        } else if constexpr (std::is_same_v<O, FacetOptions>) {
          // Facets have no switch to test here and count as indexed.
          return {true, RecordOption::Basic};
        } else {
          return {o.indexed, RecordOption::Basic};
        }
      },
      entry.options());
}

std::string missing_sub_file(const std::string& field_name, const char* what) {
  return "Failed to open field " + quoted_text(field_name) + "'s " + what +
         " in the composite file. Has the schema been modified?";
}

}  // namespace

// num_docs_ is computed from `alive` before that argument is moved into alive_set_. Members are
// initialised in declaration order, so num_docs_ must stay declared ahead of alive_set_. Without
// an alive set every document counts: max_doc 10 gives 10, while a set with 7 alive gives 7.
SegmentReader::SegmentReader(SegmentId id, std::optional<Opstamp> delete_opstamp, std::uint32_t max_doc,
                             std::optional<AliveSet> alive, CompositeFile termdict, CompositeFile postings,
                             CompositeFile positions, FastFieldReaders fast_fields,
                             std::shared_ptr<const CompositeFile> fieldnorms, FileSlice store_file,
                             std::shared_ptr<const Schema> schema)
    : segment_id_(id),
      delete_opstamp_(delete_opstamp),
      max_doc_(max_doc),
      num_docs_(alive ? alive->alive_count() : max_doc),
      alive_set_(std::move(alive)),
      termdict_composite_(std::move(termdict)),
      postings_composite_(std::move(postings)),
      positions_composite_(std::move(positions)),
      fast_fields_(std::move(fast_fields)),
      fieldnorms_(std::move(fieldnorms)),
      store_file_(std::move(store_file)),
      schema_(std::move(schema)) {}

Result<std::shared_ptr<const SegmentReader>> SegmentReader::open(const Segment& segment,
                                                                 std::optional<AliveSet> extra_alive) {
  auto termdict = open_composite(segment, SegmentComponent::Terms);
  if (!termdict) return fail(termdict.error());
  auto store = segment.open_read(SegmentComponent::Store);
  if (!store) return fail(QuarrixError(std::move(store.error())));
  auto postings = open_composite(segment, SegmentComponent::Postings);
  if (!postings) return fail(postings.error());

  // Only a missing positions file means the segment records none; one that is there must parse.
  CompositeFile positions = CompositeFile::empty();
  // An absent file leaves the empty composite in place; any other open error, such as a failed
  // read, fails the whole open.
  if (auto pos = segment.open_read(SegmentComponent::Positions)) {
    auto parsed = CompositeFile::open(*pos);
    if (!parsed) return fail(QuarrixError(std::move(parsed.error())));
    positions = std::move(*parsed);
  } else if (pos.error().kind() != OpenReadError::Kind::FileDoesNotExist) {
    return fail(QuarrixError(std::move(pos.error())));
  }

  auto fast = segment.open_read(SegmentComponent::FastFields);
  if (!fast) return fail(QuarrixError(std::move(fast.error())));
  auto columnar = columnar::ColumnarReader::open(*fast);
  if (!columnar) return fail(QuarrixError(std::move(columnar.error())));
  auto schema = std::make_shared<const Schema>(segment.index().schema());

  auto fieldnorms = open_composite(segment, SegmentComponent::FieldNorms);
  if (!fieldnorms) return fail(fieldnorms.error());
  // This store reader serves only the count check below and is then dropped. The segment reader
  // keeps the file slice itself.
  auto store_reader = StoreReader::open(*store, 0);
  if (!store_reader) return fail(QuarrixError(std::move(store_reader.error())));
  if (auto checked = check_document_count(segment, (*columnar)->num_docs(), *fieldnorms, *store_reader); !checked) {
    return fail(std::move(checked.error()));
  }

  auto own_alive = open_own_alive_set(segment);
  if (!own_alive) return fail(std::move(own_alive.error()));
  // Empty when the segment brings no alive set of its own, which is different from a set in which
  // nothing is alive.
  std::optional<AliveSet> alive = std::move(*own_alive);
  const auto& meta = segment.meta();
  // With both sets a document must be alive in each. With one, that one is used as it is; with
  // neither, `alive` stays empty and no document counts as deleted.
  if (alive && extra_alive) {
    auto both = AliveSet::intersect(*alive, *extra_alive);
    if (!both) return fail(QuarrixError(std::move(both.error())));
    alive = std::move(*both);
  } else if (extra_alive) {
    alive = std::move(extra_alive);
  }

  // `schema` is passed twice and deliberately not moved: the order in which arguments are
  // evaluated is unspecified, so a move in one could leave the other null.
  return std::make_shared<const SegmentReader>(
      meta.id(), meta.delete_opstamp(), meta.max_doc(), std::move(alive), std::move(*termdict), std::move(*postings),
      std::move(positions), FastFieldReaders(std::move(*columnar), schema),
      std::make_shared<const CompositeFile>(std::move(*fieldnorms)), std::move(*store), schema);
}

Result<std::shared_ptr<const InvertedIndexReader>> SegmentReader::inverted_index(Field field) const {
  {
    // A shared lock lets threads look up cached fields in parallel. It ends with this block, so no
    // lock is held during the file reads below.
    std::shared_lock lock(cache_mutex_);
    auto it = cache_.find(field.field_id());
    if (it != cache_.end()) return it->second;
  }
  const FieldEntry& entry = schema_->get_field_entry(field);
  const auto [indexed, option] = indexing_of(entry);
  // Returned before any file is touched, and not cached.
  if (!indexed) return InvertedIndexReader::empty(RecordOption::Basic);

  auto postings = postings_composite_.open_read(field.field_id());
  if (!postings) return fail(QuarrixError(std::move(postings.error())));
  // An indexed field may have no postings in this segment. That gives an empty reader which still
  // carries the field's own record option.
  if (!*postings) return InvertedIndexReader::empty(option);
  auto termdict = termdict_composite_.open_read(field.field_id());
  if (!termdict) return fail(QuarrixError(std::move(termdict.error())));
  // Once postings exist, the term dictionary and positions entries must exist too, whatever the
  // record option, so a gap is reported as corruption and not as an empty field.
  if (!*termdict) return fail(QuarrixError::data_corruption(missing_sub_file(entry.name(), "term dictionary")));
  auto positions = positions_composite_.open_read(field.field_id());
  if (!positions) return fail(QuarrixError(std::move(positions.error())));
  if (!*positions) return fail(QuarrixError::data_corruption(missing_sub_file(entry.name(), "positions")));
  auto reader = InvertedIndexReader::open(**termdict, **postings, std::move(**positions), option);
  if (!reader) return fail(QuarrixError(std::move(reader.error())));
  {
    std::unique_lock lock(cache_mutex_);
    // Two threads that both missed the cache may each build a reader for the field. The later
    // store replaces the earlier one, and the earlier reader lives on through the shared pointers
    // already handed out.
    cache_[field.field_id()] = *reader;
  }
  return std::move(*reader);
}

Result<FieldNormReader> SegmentReader::field_norm_reader(Field field) const {
  auto section = fieldnorms_->open_read(field.field_id());
  if (!section) return fail(QuarrixError(std::move(section.error())));
  // Two layers are tested: the outer result says whether the read worked, the inner one whether
  // the field has an entry at all.
  if (!*section) {
    return fail(QuarrixError::schema_error("Field norm not found for field " +
                                           quoted_text(schema_->get_field_entry(field).name()) +
                                           ". Was the field set to record norm during indexing?"));
  }
  auto bytes = (*section)->read_bytes();
  if (!bytes) return fail(QuarrixError(std::move(bytes.error())));
  return FieldNormReader(std::move(*bytes));
}

}  // namespace quarrix
