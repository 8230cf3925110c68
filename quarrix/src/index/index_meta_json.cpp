/*
 * Converts the committed index state to JSON text and back. Writing fills an ordered tree, so the
 * order of the assignments is the order of the members in the file. Reading parses the text into a
 * value, passes each record through Record::read, which gives members by their position in a field
 * table, and converts them with small typed readers. The first failure ends the reading and is
 * returned. The result holds untracked segments, which still have to be registered in an
 * inventory.
 */
#include "quarrix/src/index/index_meta_json.hpp"

#include <array>
#include <limits>
#include <set>

#include "platform/json/json_record.hpp"
#include "platform/json/json_value.hpp"
#include "platform/json/json_variant.hpp"
#include "platform/json/json_writer.hpp"

namespace quarrix {

using plat::fail;
using plat::json::FieldSpec;
using plat::json::OrderedJson;
using plat::json::Record;
using plat::json::Value;

namespace {

// The order must follow the numeric values of Compressor, because settings_to_json uses the enum
// value as the index. A new compressor needs an entry here and a branch in read_compressor.
constexpr std::array<std::string_view, 2> kCompressorNames = {"none", "lz4"};

OrderedJson settings_to_json(const IndexSettings& settings) {
  OrderedJson out = OrderedJson::object();
  out["docstore_compression"] = kCompressorNames[static_cast<std::size_t>(settings.docstore_compression)];
  // Written only when false; a missing member leaves the default of IndexSettings in place when
  // the file is read.
  if (!settings.docstore_compress_dedicated_thread) out["docstore_compress_dedicated_thread"] = false;
  out["docstore_blocksize"] = settings.docstore_blocksize;
  return out;
}

OrderedJson segment_to_json(const InnerSegmentMeta& segment) {
  OrderedJson out = OrderedJson::object();
  out["segment_id"] = segment.segment_id.hyphenated();
  out["max_doc"] = segment.max_doc;
  if (segment.deletes) {
    OrderedJson deletes = OrderedJson::object();
    deletes["num_deleted_docs"] = segment.deletes->num_deleted_docs;
    deletes["opstamp"] = segment.deletes->opstamp;
    out["deletes"] = std::move(deletes);
  } else {
    // The member is written as null, not left out. read_segment takes null to mean no deletes.
    out["deletes"] = nullptr;
  }
  return out;
}

// An unsigned integer no larger than `max`: a negative integer or one above `max` that still fits in
// 64 bits is an invalid value; a larger integer, a fraction or an exponent form is an invalid type.
plat::Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view expected) {
  if (v.type != Value::Type::Number || !v.is_integer_literal()) return fail(plat::json::invalid_type(v, expected));
  const bool negative = v.text[0] == '-';
  // The sign is cut off so that the loop sees digits only and builds the magnitude.
  const std::string_view digits = std::string_view(v.text).substr(negative ? 1 : 0);
  std::uint64_t n = 0;
  for (char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With n = 1844674407370955161, a next digit of 5 gives
    // exactly the 64-bit maximum and passes, while a 6 lowers the limit to 1844674407370955160 and
    // is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return fail(plat::json::invalid_type(v, expected));
    n = n * 10 + d;
  }
  if (negative) {
    // Minus zero is accepted as 0.
    if (n == 0) return std::uint64_t{0};
    // Below the smallest 64-bit integer it is no integer at all.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      return fail(plat::json::invalid_type(v, expected));
    }
    return fail(plat::json::invalid_value(v, expected));
  }
  // Reached by values that fit in 64 bits but not the target: 4294967296 read as a u32 fails here,
  // while 4294967295 passes.
  if (n > max) return fail(plat::json::invalid_value(v, expected));
  return n;
}

plat::Result<std::uint64_t> read_u64(const Value& v) {
  return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
}

plat::Result<std::uint32_t> read_u32(const Value& v) {
  auto n = read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!n) return fail(n.error());
  // The narrowing loses nothing, since read_unsigned has already held the value to the 32-bit
  // maximum.
  return static_cast<std::uint32_t>(*n);
}

plat::Result<Compressor> read_compressor(const Value& v) {
  if (!v.is_string()) return fail(plat::json::invalid_type(v, "a string"));
  if (v.text == "none") return Compressor::None;
  if (v.text == "lz4") return Compressor::Lz4;
  // Matches by prefix, so a name with something after `zstd` also gets this message and not the
  // unknown-variant one.
  if (v.text.starts_with("zstd")) {
    return fail(plat::Error("unsupported variant `zstd`, please enable Quarrix's `zstd-compression` feature" +
                                plat::json::at(v.end),
                            plat::ErrorKind::Parse));
  }
  return fail(plat::json::unknown_variant(v.text, kCompressorNames, v.end));
}

plat::Result<IndexSettings> read_settings(const Value& v) {
  // The positions in this table are the indexes used below, so a new field belongs at the end or
  // the indexes must move with it. No field is required, and one that is missing keeps its
  // default.
  static constexpr FieldSpec kFields[] = {
      {"docstore_compression"}, {"docstore_compress_dedicated_thread"}, {"docstore_blocksize"}};
  auto rec = Record::read(v, "struct IndexSettings", kFields);
  if (!rec) return fail(rec.error());
  IndexSettings settings;
  if (const Value* c = (*rec)[0]) {
    auto compressor = read_compressor(*c);
    if (!compressor) return fail(compressor.error());
    settings.docstore_compression = *compressor;
  }
  if (const Value* t = (*rec)[1]) {
    auto flag = plat::json::as_bool(*t);
    if (!flag) return fail(flag.error());
    settings.docstore_compress_dedicated_thread = *flag;
  }
  if (const Value* b = (*rec)[2]) {
    auto size = read_u64(*b);
    if (!size) return fail(size.error());
    settings.docstore_blocksize = *size;
  }
  return settings;
}

plat::Result<DeleteMeta> read_deletes(const Value& v) {
  static constexpr FieldSpec kFields[] = {{"num_deleted_docs", true}, {"opstamp", true}};
  auto rec = Record::read(v, "struct DeleteMeta", kFields);
  if (!rec) return fail(rec.error());
  // The member is dereferenced without a test. This relies on both fields being marked required,
  // so that a record lacking one has already failed in Record::read.
  auto num_deleted = read_u32(*(*rec)[0]);
  if (!num_deleted) return fail(num_deleted.error());
  auto opstamp = read_u64(*(*rec)[1]);
  if (!opstamp) return fail(opstamp.error());
  return DeleteMeta{*num_deleted, *opstamp};
}

plat::Result<SegmentId> read_segment_id(const Value& v) {
  if (!v.is_string()) return fail(plat::json::invalid_type(v, "a formatted UUID string"));
  auto id = SegmentId::parse(v.text);
  if (!id) return fail(plat::Error("UUID parsing failed: " + id.error() + plat::json::at(v.end), plat::ErrorKind::Parse));
  return *id;
}

plat::Result<InnerSegmentMeta> read_segment(const Value& v) {
  // In the array form every member must be there.
  static constexpr FieldSpec kObjectFields[] = {{"segment_id", true}, {"max_doc", true}, {"deletes"}};
  static constexpr FieldSpec kArrayFields[] = {{"segment_id", true}, {"max_doc", true}, {"deletes", true}};
  auto rec = Record::read(v, "struct InnerSegmentMeta", v.is_array() ? kArrayFields : kObjectFields);
  if (!rec) return fail(rec.error());
  InnerSegmentMeta segment;
  auto id = read_segment_id(*(*rec)[0]);
  if (!id) return fail(id.error());
  segment.segment_id = *id;
  auto max_doc = read_u32(*(*rec)[1]);
  if (!max_doc) return fail(max_doc.error());
  segment.max_doc = *max_doc;
  // A missing member and an explicit null both leave the segment without deletes.
  if (const Value* d = (*rec)[2]; d != nullptr && !d->is_null()) {
    auto deletes = read_deletes(*d);
    if (!deletes) return fail(deletes.error());
    segment.deletes = *deletes;
  }
  return segment;
}

plat::Result<std::vector<InnerSegmentMeta>> read_segments(const Value& v) {
  if (!v.is_array()) return fail(plat::json::invalid_type(v, "a sequence"));
  std::vector<InnerSegmentMeta> segments;
  segments.reserve(v.items.size());
  // A segment listed twice would have each of its documents read twice.
  std::set<SegmentId> seen;
  for (const Value& item : v.items) {
    auto segment = read_segment(item);
    if (!segment) return fail(segment.error());
    // Only the id is compared, so two entries with the same id are refused even when their
    // document counts or deletes differ.
    if (!seen.insert(segment->segment_id).second) {
      return fail(plat::Error("segment " + segment->segment_id.uuid_string() + " is listed more than once" +
                                  plat::json::at(item.end),
                              plat::ErrorKind::Parse));
    }
    segments.push_back(*segment);
  }
  return segments;
}

}  // namespace

// Moving an assignment here changes the bytes of the file. The segments keep the order they have
// in `meta`.
plat::Result<std::string> index_meta_to_json(const IndexMeta& meta) {
  OrderedJson out = OrderedJson::object();
  out["index_settings"] = settings_to_json(meta.index_settings);
  OrderedJson segments = OrderedJson::array();
  for (const SegmentMeta& segment : meta.segments) segments.push_back(segment_to_json(segment.inner()));
  out["segments"] = std::move(segments);
  out["schema"] = meta.schema.to_json();
  out["opstamp"] = meta.opstamp;
  // An absent payload is left out and not written as null, unlike `deletes` in a segment.
  if (meta.payload) out["payload"] = *meta.payload;
  // In strict mode dump() throws on text that is not valid UTF-8; the exception is turned into an
  // error result here, so callers don't have to catch it.
  try {
    // The same form as plat::json::to_pretty, but a text that is not UTF-8 is refused rather than
    // replaced: the file must read back as it was meant.
    return out.dump(2, ' ', false, nlohmann::detail::error_handler_t::strict) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return fail(plat::Error(e.what(), plat::ErrorKind::InvalidInput));
  }
}

// Parses the whole text first, then converts the members one by one into a fresh record, so a
// failure never hands back a half-filled one. Members are addressed by table position: 0 segments,
// 1 settings, 2 schema, 3 opstamp, 4 payload.
plat::Result<UntrackedIndexMeta> index_meta_from_json(std::string_view text) {
  auto value = plat::json::parse(text);
  if (!value) return fail(value.error());
  // In the array form only `index_settings` may be left off (and then only with what follows it).
  static constexpr FieldSpec kObjectFields[] = {
      {"segments", true}, {"index_settings"}, {"schema", true}, {"opstamp", true}, {"payload"}};
  static constexpr FieldSpec kArrayFields[] = {
      {"segments", true}, {"index_settings"}, {"schema", true}, {"opstamp", true}, {"payload", true}};
  auto rec = Record::read(*value, "struct UntrackedIndexMeta", value->is_array() ? kArrayFields : kObjectFields);
  if (!rec) return fail(rec.error());
  UntrackedIndexMeta meta;
  auto segments = read_segments(*(*rec)[0]);
  if (!segments) return fail(segments.error());
  meta.segments = std::move(*segments);
  // When the settings are missing, `meta` keeps the defaults it was constructed with.
  if (const Value* s = (*rec)[1]) {
    auto settings = read_settings(*s);
    if (!settings) return fail(settings.error());
    meta.index_settings = *settings;
  }
  auto schema = Schema::from_json(*(*rec)[2]);
  if (!schema) return fail(schema.error());
  meta.schema = std::move(*schema);
  auto opstamp = read_u64(*(*rec)[3]);
  if (!opstamp) return fail(opstamp.error());
  meta.opstamp = *opstamp;
  // The pointer itself is passed on, not dereferenced as for the required members, because the
  // object form may have no payload.
  auto payload = plat::json::as_opt_string((*rec)[4]);
  if (!payload) return fail(payload.error());
  meta.payload = std::move(*payload);
  return meta;
}

}  // namespace quarrix
