/*
 * Turns a JSON text into a hot writer's configuration, fits that configuration to an index that
 * already exists, and decides when pending documents are due for a commit. Parsing looks only at
 * the form of the text and leaves the bounds to validate_hot_writer_config. For an existing index,
 * the merge and the check both tell tokenized from raw text through the same helper, so a name the
 * merge adds can't be one the check refuses as raw. No state is kept between calls.
 */
#include "quarrix-extension/quarrix-client/src/hot_writer/hot_writer_config_json.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "platform/arrow/cast.hpp"
#include "platform/json/json_record.hpp"
#include "platform/json/json_value.hpp"
#include "quarrix/src/schema/field_type_text.hpp"

namespace quarrix::client {

namespace {

namespace json = plat::json;
namespace arrow = plat::arrow;

// The position of a row is the number json::required gets for it in parse_hot_writer_config, so
// the rows and the numbers 0 to 3 there have to change together.
constexpr std::array<json::FieldSpec, 4> kConfigFields = {{
    {"arena_bytes", true},
    {"commit_threshold_docs", true},
    {"commit_threshold_secs", true},
    {"text_fields", true},
}};

// The first element that is not a string fails the whole list; an empty array gives an empty list.
plat::Result<std::vector<std::string>> as_string_list(const json::Value& value) {
  if (!value.is_array()) return plat::fail(json::invalid_type(value, "a sequence"));
  std::vector<std::string> names;
  names.reserve(value.items.size());
  for (const json::Value& item : value.items) {
    auto name = json::as_string(item);
    if (!name) return plat::fail(name.error());
    names.push_back(std::move(*name));
  }
  return names;
}

// The tokenized text field (indexed, tokenizer other than "raw") or nullptr.
const TextFieldIndexing* tokenized_indexing(const FieldEntry& entry) {
  if (entry.kind() != FieldKind::Text) return nullptr;
  const auto* options = std::get_if<TextOptions>(&entry.options());
  if (options == nullptr || !options->indexing || options->indexing->tokenizer == "raw") return nullptr;
  return &*options->indexing;
}

// Nothing is converted here. The caller passes the column's type after widening, and each numeric
// kind takes a single type, so a UInt64 column does not fit an I64 field.
bool accepts(FieldKind kind, arrow::TypeId type) {
  using arrow::TypeId;
  switch (kind) {
    case FieldKind::Text:
      return type == TypeId::Utf8 || type == TypeId::LargeUtf8;
    case FieldKind::U64:
      return type == TypeId::UInt64;
    case FieldKind::I64:
      return type == TypeId::Int64;
    case FieldKind::F64:
      return type == TypeId::Float64;
    case FieldKind::Bool:
      return type == TypeId::Boolean;
    case FieldKind::Date:
      return type == TypeId::Timestamp;
    case FieldKind::JsonObject:
      return type == TypeId::Utf8 || type == TypeId::Struct || type == TypeId::Map;
    case FieldKind::Facet:
    case FieldKind::Bytes:
    case FieldKind::IpAddr:
      return false;
  }
  return false;
}

}  // namespace

// All four values are read before the first one is stored, so a failure hands back no half-filled
// configuration.
plat::Result<HotWriterConfig> parse_hot_writer_config(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return plat::fail(value.error());
  auto record = json::Record::read(*value, "struct HotWriterConfig", kConfigFields);
  if (!record) return plat::fail(record.error());
  HotWriterConfig config;
  auto arena = json::required(*record, 0, "arena_bytes", json::as_u64);
  if (!arena) return plat::fail(arena.error());
  auto docs = json::required(*record, 1, "commit_threshold_docs", json::as_u64);
  if (!docs) return plat::fail(docs.error());
  auto secs = json::required(*record, 2, "commit_threshold_secs", json::as_u64);
  if (!secs) return plat::fail(secs.error());
  auto names = json::required(*record, 3, "text_fields", as_string_list);
  if (!names) return plat::fail(names.error());
  config.arena_bytes = *arena;
  config.commit_threshold_docs = *docs;
  config.commit_threshold_secs = *secs;
  config.text_fields = std::move(*names);
  return config;
}

// Names the caller listed keep their place, and a second merge with the same schema adds nothing.
void merge_existing_text_fields(const Schema& schema, HotWriterConfig& config) {
  for (const FieldEntry& entry : schema.fields()) {
    if (tokenized_indexing(entry) == nullptr) continue;
    if (std::find(config.text_fields.begin(), config.text_fields.end(), entry.name()) == config.text_fields.end()) {
      config.text_fields.push_back(entry.name());
    }
  }
}

// The loop runs over the columns, so index fields without a column are not examined and an Arrow
// schema may cover just part of the index.
Status check_against_existing_index(const arrow::Schema& arrow_schema, const Schema& schema,
                                    const HotWriterConfig& config) {
  for (const arrow::Field& column : arrow_schema.fields()) {
    const std::string& name = column.name();
    const auto found = std::find_if(schema.fields().begin(), schema.fields().end(),
                                    [&](const FieldEntry& entry) { return entry.name() == name; });
    if (found == schema.fields().end()) {
      return fail(QuarrixError::invalid_argument(
          fmt::format("Arrow column '{}' not found in existing quarrix index schema", name)));
    }
    // Timestamps count with their own unit: every unit is taken and widened when written.
    const arrow::DataTypePtr widened =
        column.type()->id() == arrow::TypeId::Timestamp ? nullptr : arrow::widened_type(column);
    // A null `widened` means the column is compared under its own type.
    const arrow::DataType& type = widened ? *widened : *column.type();
    if (!accepts(found->kind(), type.id())) {
      return fail(QuarrixError::invalid_argument(fmt::format(
          "Type mismatch for field '{}': quarrix index has {}, Arrow has {}", name, field_type_text(*found),
          type.to_string())));
    }
    // Only a text field can conflict here: a listed name that belongs to an I64 field passes as
    // long as its column type fits.
    if (found->kind() == FieldKind::Text && tokenized_indexing(*found) == nullptr &&
        std::find(config.text_fields.begin(), config.text_fields.end(), name) != config.text_fields.end()) {
      return fail(QuarrixError::invalid_argument(fmt::format(
          "Field '{0}' is STRING (raw) in existing index but listed as TEXT in text_fields. Remove '{0}' from "
          "text_fields to match the existing index.",
          name)));
    }
  }
  return {};
}

// The document count is tested first and ignores the clock. With the default limits, 100'000
// pending documents are due at once, 99'999 once 10 seconds have passed, and 0 at no time.
bool commit_due(const HotWriterConfig& config, std::uint64_t pending_docs, std::chrono::steady_clock::duration elapsed) {
  if (config.commit_threshold_docs != 0 && pending_docs >= config.commit_threshold_docs) return true;
  if (config.commit_threshold_secs == 0 || pending_docs == 0) return false;
  // The cast drops the fraction, so 9.9 seconds count as 9 and miss a threshold of 10. The test
  // for a negative value comes before the conversion to unsigned, which would turn it into a huge
  // number.
  const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  return whole_seconds >= 0 && static_cast<std::uint64_t>(whole_seconds) >= config.commit_threshold_secs;
}

// Doubled braces are fmt's way to print a single one: 3 documents in 1 segment give
// {"doc_count":3,"segment_count":1}.
std::string commit_report_json(std::uint64_t doc_count, std::size_t segment_count) {
  return fmt::format(R"({{"doc_count":{},"segment_count":{}}})", doc_count, segment_count);
}

}  // namespace quarrix::client
