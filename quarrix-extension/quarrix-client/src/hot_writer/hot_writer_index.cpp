/*
 * Builds the Index a hot writer works on, in three ways that differ in how meta.json is treated:
 * written at once, left for the first commit, or read from the directory. Each wraps the directory
 * as a managed one and passes it on to Index::from_parts, so the caller gives up its directory in
 * every case.
 */
#include "quarrix-extension/quarrix-client/src/hot_writer/hot_writer_index.hpp"

#include "quarrix/src/index/meta_file.hpp"

namespace quarrix::client {

IndexSettings hot_writer_index_settings() {
  IndexSettings settings;
  settings.docstore_compression = Compressor::Lz4;
  settings.docstore_blocksize = 16384;
  settings.docstore_compress_dedicated_thread = true;
  return settings;
}

Result<Index> create_index_in_dir(const IndexBuilder& parts, std::unique_ptr<Directory> directory) {
  if (!parts.get_schema()) return fail(QuarrixError::invalid_argument("no schema passed"));
  auto managed = ManagedDirectory::wrap(std::move(directory));
  if (!managed) return fail(managed.error());
  // Saved while the managed directory is still held here, since it moves into the Index below.
  if (auto saved = save_new_index_meta(*parts.get_schema(), parts.get_settings(), *managed); !saved) {
    return fail(saved.error());
  }
  IndexMeta meta;
  meta.index_settings = parts.get_settings();
  meta.schema = *parts.get_schema();
  // from_parts installs fresh managers with the built-in tokenizers, which is what the builder's are.
  return Index::from_parts(std::move(*managed), meta, SegmentMetaInventory());
}

Result<Index> new_unpublished_index(const IndexBuilder& parts, std::unique_ptr<Directory> directory) {
  if (!parts.get_schema()) return fail(QuarrixError::invalid_argument("no schema passed"));
  auto managed = ManagedDirectory::wrap(std::move(directory));
  if (!managed) return fail(managed.error());
  // Kept in memory only, so a writer that ends before its first commit leaves no meta.json behind
  // that would pass for an index.
  IndexMeta meta;
  meta.index_settings = parts.get_settings();
  meta.schema = *parts.get_schema();
  return Index::from_parts(std::move(*managed), meta, SegmentMetaInventory());
}

Result<Index> open_existing_index(std::unique_ptr<Directory> directory) {
  auto managed = ManagedDirectory::wrap(std::move(directory));
  if (!managed) return fail(managed.error());
  SegmentMetaInventory inventory;
  auto meta = load_index_meta(*managed, inventory);
  if (!meta) return fail(meta.error());
  return Index::from_parts(std::move(*managed), *meta, inventory);
}

}  // namespace quarrix::client
