/*
 * Turns index metadata into the JSON of `meta.json` and back. Loading runs from raw bytes through
 * a UTF-8 check and the JSON parse to tracking in the inventory, so a failure in the first three
 * registers no segment. The saving functions all end in one routine, which serializes first, syncs
 * the directory next and touches the file last; a flag decides between replacing the file and
 * creating it.
 */
#include "quarrix/src/index/meta_file.hpp"

#include <string>
#include <string_view>

#include "platform/json/json_variant.hpp"
#include "platform/text/utf8.hpp"
#include "quarrix/src/directory/index_path.hpp"
#include "quarrix/src/error/diagnostic_form.hpp"
#include "quarrix/src/index/index_meta_json.hpp"

namespace quarrix {

namespace {

QuarrixError corrupt_meta(std::string comment) { return DataCorruption(META_FILE_NAME(), std::move(comment)); }

// "Meta file cannot be deserialized. Error("<description>", line: L, column: C). Content: "<text>""
std::string deserialize_comment(const plat::Error& error, std::string_view text) {
  const auto placed = plat::json::split_position(error.message());
  const plat::json::Position pos = placed.position.value_or(plat::json::Position{0, 0});
  return "Meta file cannot be deserialized. Error(" + quoted_text(placed.description) +
         ", line: " + std::to_string(pos.line) + ", column: " + std::to_string(pos.column) +
         "). Content: " + quoted_text(text);
}

}  // namespace

Result<IndexMeta> load_index_meta(const Directory& directory, const SegmentMetaInventory& inventory) {
  auto bytes = directory.atomic_read(META_FILE_NAME());
  if (!bytes) return fail(QuarrixError(std::move(bytes).error()));
  // A view into `bytes`, not a copy: the buffer has to stay alive until the parse is done and any
  // error has quoted the text.
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!plat::is_valid_utf8(text)) return fail(corrupt_meta("Meta file does not contain valid utf8 file."));
  auto untracked = index_meta_from_json(text);
  if (!untracked) return fail(corrupt_meta(deserialize_comment(untracked.error(), text)));
  return untracked->track(inventory);
}

namespace {

Status write_meta(const IndexMeta& meta, const ManagedDirectory& directory, bool create) {
  auto text = index_meta_to_json(meta);
  // Metadata that cannot be serialized ends here as an invalid-data IoError, before the directory
  // is synced or written.
  if (!text) return fail(QuarrixError(IoError::invalid_data(text.error().message())));
  // Segment files must be on disk before a `meta.json` names them; written the other way round, a
  // crash could leave a commit point that refers to lost files.
  if (auto synced = directory.sync_directory(); !synced) return fail(QuarrixError(std::move(synced).error()));
  const ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  auto written = create ? directory.atomic_create(META_FILE_NAME(), bytes) : directory.atomic_write(META_FILE_NAME(), bytes);
  if (!written) return fail(QuarrixError(std::move(written).error()));
  return {};
}

}  // namespace

Status save_index_meta(const IndexMeta& meta, const ManagedDirectory& directory) {
  return write_meta(meta, directory, false);
}

Status create_index_meta(const IndexMeta& meta, const ManagedDirectory& directory) {
  return write_meta(meta, directory, true);
}

Status save_new_index_meta(const Schema& schema, const IndexSettings& settings,
                           const ManagedDirectory& directory) {
  IndexMeta meta;
  meta.index_settings = settings;
  meta.schema = schema;
  // Saves by replacement, so a `meta.json` already present is overwritten rather than reported as
  // AlreadyExists.
  if (auto saved = save_index_meta(meta, directory); !saved) return saved;
  if (auto synced = directory.sync_directory(); !synced) return fail(QuarrixError(std::move(synced).error()));
  return {};
}

}  // namespace quarrix
