/*
 * Creates index handles and the segments that hang off them. Copying a handle clones its
 * directory, which it owns alone, and shares the executor and schema pointers. A segment stores
 * its own copy of the handle, so it can open its files after the handle it came from is gone. File
 * access by a segment goes through a path computed from its id, delete opstamp and component.
 */
#include "quarrix/src/index/index.hpp"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "quarrix/src/directory/footer.hpp"
#include "quarrix/src/index/meta_file.hpp"

namespace quarrix {
namespace {

// The cast is tested before release(), so a clone of the wrong kind is still freed when this
// throws. After release() nothing can throw before the new owner takes the pointer.
std::unique_ptr<ManagedDirectory> clone_directory(const ManagedDirectory& directory) {
  std::unique_ptr<Directory> clone = directory.box_clone();
  auto* managed = dynamic_cast<ManagedDirectory*>(clone.get());
  if (managed == nullptr) throw std::logic_error("a managed directory cloned into another kind");
  clone.release();
  return std::unique_ptr<ManagedDirectory>(managed);
}

SegmentId random_segment_id() {
  SegmentId::Bytes bytes{};
  std::size_t filled = 0;
  // getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop goes on
  // from `filled` until the id is complete.
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(n);
  }
  // Sets the UUID version in the high half of byte 6 and the variant in the top two bits of byte
  // 8: 0xAB becomes 0x4B in byte 6, and 0xFF becomes 0xBF in byte 8.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return SegmentId(bytes);
}

}  // namespace

Index::Index(std::unique_ptr<ManagedDirectory> directory, std::shared_ptr<const Schema> schema,
             IndexSettings settings, SegmentMetaInventory inventory)
    : executor_(std::make_shared<const Executor>(Executor::single_thread())),
      directory_(std::move(directory)),
      schema_(std::move(schema)),
      settings_(settings),
      tokenizers_(TokenizerManager::with_default_tokenizers()),
      fast_field_tokenizers_(TokenizerManager::with_default_tokenizers()),
      inventory_(std::move(inventory)) {}

Index::Index(const Index& other)
    : executor_(other.executor_),
      directory_(clone_directory(*other.directory_)),
      schema_(other.schema_),
      settings_(other.settings_),
      tokenizers_(other.tokenizers_),
      fast_field_tokenizers_(other.fast_field_tokenizers_),
      inventory_(other.inventory_) {}

Index& Index::operator=(const Index& other) {
  if (this != &other) {
    // The copy is finished before anything is replaced, so if cloning the directory throws, this
    // handle keeps its old state.
    Index copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Index Index::from_parts(ManagedDirectory directory, const IndexMeta& meta, SegmentMetaInventory inventory) {
  return Index(std::make_unique<ManagedDirectory>(std::move(directory)), std::make_shared<const Schema>(meta.schema),
               meta.index_settings, std::move(inventory));
}

Segment Index::new_segment() const {
  // Zero documents and no deletes is the state that with_max_doc() requires.
  SegmentMeta meta = inventory_.track(InnerSegmentMeta{random_segment_id(), 0, std::nullopt});
  return Segment(*this, std::move(meta));
}

Result<std::vector<Segment>> Index::searchable_segments() const {
  auto meta = load_index_meta(*directory_, inventory_);
  if (!meta) return fail(meta.error());
  std::vector<Segment> segments;
  segments.reserve(meta->segments.size());
  // Each segment takes a full copy of the handle, directory clone included.
  for (const SegmentMeta& s : meta->segments) segments.emplace_back(*this, s);
  return segments;
}

std::filesystem::path Segment::component_path(SegmentComponent component) const {
  return quarrix::component_path(meta_.id(), meta_.delete_opstamp(), component);
}

tl::expected<WriteHandle, OpenWriteError> Segment::open_write(SegmentComponent component) const {
  return index_.directory().open_write(component_path(component));
}

tl::expected<FileSlice, OpenReadError> Segment::open_read(SegmentComponent component) const {
  return index_.directory().open_read(component_path(component));
}

tl::expected<std::uint32_t, OpenReadError> Segment::footer_crc(SegmentComponent component) const {
  const std::filesystem::path path = component_path(component);
  // Reads through the wrapped directory because the managed one removes the footer, and the footer
  // is what is needed here.
  auto file = index_.directory().wrapped().open_read(path);
  if (!file) return tl::unexpected(file.error());
  auto footer = read_footer(*file);
  if (!footer) return tl::unexpected(OpenReadError::io_error(share(footer.error()), path));
  return footer->first.crc;
}

Segment Segment::with_max_doc(std::uint32_t max_doc) const {
  // The count can be set only while it is still 0. This object stays as it was; the result carries
  // the new count.
  if (meta_.max_doc() != 0) throw std::logic_error("assertion failed: self.tracked.max_doc() == 0");
  if (meta_.deletes()) throw std::logic_error("assertion failed: self.tracked.deletes.is_none()");
  return Segment(index_, meta_.with_max_doc(max_doc));
}

IndexBuilder::IndexBuilder()
    : tokenizers_(TokenizerManager::with_default_tokenizers()),
      fast_field_tokenizers_(TokenizerManager::with_default_tokenizers()) {}

}  // namespace quarrix
