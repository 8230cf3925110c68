/*
 * Collects files as named byte entries and packs them into a bundle: one segment of an index, or a
 * managed directory into memory; a plain folder is only collected. Files read from a folder are
 * memory-mapped, and each entry keeps its mapping alive for as long as its bytes are in use.
 * Packing a segment opens the index, takes the meta lock, loads the metas again and only then
 * gathers the files, so the segment is known to be still listed. The collected entries are sorted
 * by name, which fixes their order in the bundle.
 */
#include "quarrix-extension/quarrix-client/src/segment_packer/segment_packer.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "platform/json/json_writer.hpp"
#include "platform/text/utf8.hpp"
#include "quarrix/common/lock_spec.hpp"
#include "quarrix/src/directory/index_file_open.hpp"
#include "quarrix/src/directory/mmap_directory.hpp"
#include "quarrix/src/error/diagnostic_form.hpp"
#include "quarrix/src/index/meta_file.hpp"

namespace quarrix::client {
namespace {

IoError other(std::string message) { return IoError::other(std::move(message)); }

IoError from_error_code(const std::error_code& ec) { return IoError::from_errno(ec.value()); }

// Regular files of `folder` (one level; links and other kinds passed over) whose text names do not
// start with "." and satisfy `keep`, read whole.
template <typename Keep>
IoResult<std::vector<BundleEntry>> collect_plain_files(const std::filesystem::path& folder, Keep keep) {
  std::vector<BundleEntry> entries;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return io_fail(from_error_code(ec));
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return io_fail(from_error_code(ec));
    // The status of the link itself is taken, so a link to a regular file is passed over.
    const auto status = it->symlink_status(ec);
    if (ec) return io_fail(from_error_code(ec));
    if (status.type() != std::filesystem::file_type::regular) continue;
    // The converted name serves the filter and the bundle; the file is still opened by its
    // original path.
    std::string name = plat::utf8_lossy(it->path().filename().string());
    if (name.starts_with('.') || !keep(name)) continue;
    auto bytes = read_file_shared(it->path());
    if (!bytes) return io_fail(bytes.error());
    entries.push_back({std::move(name), std::move(*bytes)});
  }
  // A failed increment turns the iterator into the end iterator, so the loop exits before its own
  // check and the error has to be caught here.
  if (ec) return io_fail(from_error_code(ec));
  return entries;
}

// Unmaps its range on destruction; a null address means there is nothing to unmap.
struct Mapping {
  void* address = nullptr;
  std::size_t size = 0;
  ~Mapping() {
    if (address != nullptr) ::munmap(address, size);
  }
};

}  // namespace

Result<Index> open_index_folder(const std::filesystem::path& folder) {
  auto mmap = MmapDirectory::open(folder);
  if (!mmap) return tl::unexpected<QuarrixError>(QuarrixError(mmap.error()));
  auto managed = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(std::move(*mmap)));
  if (!managed) return tl::unexpected<QuarrixError>(managed.error());
  // One inventory goes to the meta load and then into the index, so both work with the same one.
  SegmentMetaInventory inventory;
  auto meta = load_index_meta(*managed, inventory);
  if (!meta) return tl::unexpected<QuarrixError>(meta.error());
  return Index::from_parts(std::move(*managed), *meta, inventory);
}

// The lock lasts as long as the returned value, so callers keep it in a local variable for the
// whole stretch that needs it.
Result<HeldLock> hold_committed_state(const Index& index) {
  auto lock = index.directory().acquire_lock(META_LOCK());
  if (!lock) return fail(QuarrixError::lock_failure(std::move(lock.error()), std::nullopt));
  return std::move(*lock);
}

Result<CommittedSegments> open_committed_segments(const Index& index) {
  // Held until the function returns, by which time every component file has been opened.
  auto lock = hold_committed_state(index);
  if (!lock) return fail(lock.error());
  auto segments = index.searchable_segments();
  if (!segments) return fail(segments.error());
  CommittedSegments out;
  // Only the files are mapped here; whether their bytes can be trusted is for the reader of them to
  // judge (a merge checks every one before it writes), so damage is reported as that check reports it.
  for (const Segment& segment : *segments) {
    for (SegmentComponent component : kAllSegmentComponents) {
      // A segment without deletes has no such file to look for.
      if (component == SegmentComponent::Delete && !segment.meta().deletes()) continue;
      auto file = segment.open_read(component);
      if (file) {
        out.files.push_back(std::move(*file));
      } else if (file.error().kind() != OpenReadError::Kind::FileDoesNotExist ||
                 (component != SegmentComponent::Positions && component != SegmentComponent::Delete)) {
        return fail(QuarrixError(std::move(file.error())));
      }
    }
  }
  // Moved last, because the loop above still reads the segments.
  out.segments = std::move(*segments);
  return out;
}

IoResult<OwnedBytes> read_file_shared(const std::filesystem::path& path) {
  auto opened = open_index_file(AT_FDCWD, path.c_str());
  // The path is added to the text but the kind is kept, since collect_segment_files tells a
  // missing file by its NotFound kind.
  if (!opened) return io_fail(IoError(opened.error().kind(), path_text(path) + ": " + opened.error().text()));
  const int fd = *opened;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may change errno.
    const int err = errno;
    ::close(fd);
    return io_fail(IoError::from_errno(err));
  }
  // mmap refuses a length of zero, so an empty file is answered without a mapping.
  if (st.st_size == 0) {
    ::close(fd);
    return OwnedBytes();
  }
  auto mapping = std::make_shared<Mapping>();
  mapping->size = static_cast<std::size_t>(st.st_size);
  // MAP_POPULATE asks the kernel to read the pages in now rather than at first access. The mapping
  // remains valid after the descriptor is closed.
  mapping->address = ::mmap(nullptr, mapping->size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  const int err = errno;
  ::close(fd);
  if (mapping->address == MAP_FAILED) {
    // MAP_FAILED is not null, so without this reset the destructor would try to unmap it.
    mapping->address = nullptr;
    return io_fail(IoError::from_errno(err));
  }
  const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(mapping->address), mapping->size);
  // The owner pointer shares the Mapping's reference count, so the range is unmapped when the last
  // holder of the bytes goes away.
  return OwnedBytes(std::shared_ptr<const void>(mapping, mapping.get()), bytes);
}

IoResult<std::vector<SegmentMeta>> list_segment_metas(const std::filesystem::path& folder) {
  auto index = open_index_folder(folder);
  if (!index) return io_fail(other("open index: " + index.error().text()));
  auto meta = load_index_meta(index->directory(), index->inventory());
  if (!meta) return io_fail(other("load metas: " + meta.error().text()));
  return std::move(meta->segments);
}

std::string single_segment_meta_json(const IndexSettings& settings, const Schema& schema, const SegmentMeta& segment) {
  using plat::json::SortedJson;
  SortedJson doc = SortedJson::object();
  SortedJson index_settings = SortedJson::object();
  index_settings["docstore_blocksize"] = settings.docstore_blocksize;
  // Written only when it is off; an absent key stands for on.
  if (!settings.docstore_compress_dedicated_thread) index_settings["docstore_compress_dedicated_thread"] = false;
  // Every compressor other than None is written as lz4.
  index_settings["docstore_compression"] = settings.docstore_compression == Compressor::None ? "none" : "lz4";
  doc["index_settings"] = std::move(index_settings);
  // The document's opstamp is always 0, while the deletes entry below keeps the segment's own.
  doc["opstamp"] = 0;
  // Re-reading the engine's text gives the same values with every object's keys sorted.
  doc["schema"] = SortedJson::parse(schema.to_json().dump());
  SortedJson entry = SortedJson::object();
  if (const auto& deletes = segment.deletes()) {
    entry["deletes"] = SortedJson{{"num_deleted_docs", deletes->num_deleted_docs}, {"opstamp", deletes->opstamp}};
  } else {
    // The key is written as null rather than left out.
    entry["deletes"] = nullptr;
  }
  entry["max_doc"] = segment.max_doc();
  entry["segment_id"] = segment.id().hyphenated();
  doc["segments"] = SortedJson::array({std::move(entry)});
  return plat::json::to_pretty(doc);
}

IoResult<std::vector<BundleEntry>> collect_segment_files(const std::filesystem::path& folder,
                                                         const SegmentMeta& segment) {
  auto index = open_index_folder(folder);
  if (!index) return io_fail(other("open index: " + index.error().text()));
  // Built from the segment the caller passed, not from the metas loaded again below.
  const std::string meta_json = single_segment_meta_json(index->settings(), index->schema(), segment);
  const std::string prefix = segment.id().uuid_string();
  auto lock = hold_committed_state(*index);
  if (!lock) return io_fail(other("lock index: " + lock.error().text()));
  // The index was opened before the lock was taken, so its metas may be out of date; this second
  // load sees the state under the lock.
  auto current = load_index_meta(index->directory(), index->inventory());
  if (!current) return io_fail(other("load metas: " + current.error().text()));
  if (!find_segment_by_simple_id(current->segments, prefix)) {
    return io_fail(IoError(IoErrorKind::NotFound, "segment " + prefix + " is no longer in the index"));
  }
  // The files meta.json names for the segment; a component it does not have is no error.
  std::vector<BundleEntry> entries;
  for (const SegmentComponent component : kAllSegmentComponents) {
    if (component == SegmentComponent::Delete && !segment.delete_opstamp()) continue;
    const std::string name = component_path(segment.id(), segment.delete_opstamp(), component).string();
    auto bytes = read_file_shared(folder / name);
    // A single missing component is skipped, whichever it is; only when none is found does the
    // check after the loop refuse.
    if (!bytes && bytes.error().kind() == IoErrorKind::NotFound) continue;
    if (!bytes) return io_fail(bytes.error());
    entries.push_back({name, std::move(*bytes)});
  }
  if (entries.empty()) {
    return io_fail(IoError(IoErrorKind::NotFound,
                           "no files found for segment " + prefix + " in " + plat::utf8_lossy(folder.string())));
  }
  // Added after the emptiness check, which it would otherwise always satisfy.
  entries.push_back({"meta.json", OwnedBytes::from_string(meta_json)});
  sort_bundle_entries(entries);
  return entries;
}

std::optional<SegmentMeta> find_segment_by_simple_id(const std::vector<SegmentMeta>& metas, std::string_view simple_id) {
  for (const SegmentMeta& meta : metas) {
    // Compares the uuid_string form, not the hyphenated one that goes into the meta text. The
    // match is returned as a copy.
    if (meta.id().uuid_string() == simple_id) return meta;
  }
  return std::nullopt;
}

IoStatus pack_segment(const std::filesystem::path& folder, const SegmentMeta& segment,
                      const std::filesystem::path& output) {
  // The meta lock is released when this returns. The entries still hold their mappings, so the
  // write below does not open the segment's files again.
  auto entries = collect_segment_files(folder, segment);
  if (!entries) return io_fail(entries.error());
  auto written = write_bundle_file(output, *entries);
  if (!written) return io_fail(written.error());
  return {};
}

IoResult<std::vector<BundleEntry>> collect_directory_files(const std::filesystem::path& folder) {
  // The filter accepts every name; dot files, links and folders are still left out by the
  // collector.
  auto entries = collect_plain_files(folder, [](const std::string&) { return true; });
  if (!entries) return io_fail(entries.error());
  sort_bundle_entries(*entries);
  return entries;
}

IoResult<std::vector<std::uint8_t>> collect_index_files(const ManagedDirectory& directory) {
  std::vector<std::string> paths;
  {
    const auto& shared = directory.meta_informations();
    // Held only while the path list is copied, so no file is read under it.
    std::shared_lock lock(shared->lock);
    paths.assign(shared->data.managed_paths.begin(), shared->data.managed_paths.end());
  }
  // The bundle needs meta.json even if it is not among the managed paths; the search keeps it from
  // being added twice.
  if (std::find(paths.begin(), paths.end(), "meta.json") == paths.end()) paths.emplace_back("meta.json");

  std::vector<BundleEntry> entries;
  entries.reserve(paths.size());
  for (const std::string& path : paths) {
    std::string name = plat::utf8_lossy(path);
    if (name.starts_with('.')) continue;
    // The file is looked up by its original path, while the converted name goes into the bundle
    // and the error text.
    auto handle = directory.wrapped().get_file_handle(path);
    if (!handle) return io_fail(other("read " + name + ": " + handle.error().text()));
    auto bytes = (*handle)->read_bytes({0, (*handle)->len()});
    if (!bytes) return io_fail(other("read " + name + ": " + bytes.error().text()));
    entries.push_back({std::move(name), std::move(*bytes)});
  }
  sort_bundle_entries(entries);
  // Starts empty, so the footer's offsets are also offsets into the returned buffer.
  std::vector<std::uint8_t> out;
  auto footer = assemble_bundle(entries, out);
  if (!footer) return io_fail(footer.error());
  return out;
}

}  // namespace quarrix::client
