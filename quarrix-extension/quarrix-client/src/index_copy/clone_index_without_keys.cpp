#include "quarrix-extension/quarrix-client/src/index_copy/clone_index_without_keys.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/fs/path_within.hpp"
#include "platform/text/utf8.hpp"
#include "quarrix/common/lock_spec.hpp"
#include "quarrix/src/directory/managed_directory.hpp"
#include "quarrix/src/directory/mmap_directory.hpp"
#include "quarrix/src/index/index.hpp"
#include "quarrix/src/index/index_reader.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/indexer/index_writer.hpp"
#include "quarrix/src/indexer/merge_policy.hpp"
#include "quarrix/src/schema/term.hpp"

namespace quarrix::client {

namespace fs = std::filesystem;

namespace {

using Outcome = tl::expected<std::uint64_t, std::string>;

tl::unexpected<std::string> refuse(std::string text) { return tl::unexpected<std::string>(std::move(text)); }

std::string os_text(const std::error_code& ec) { return plat::errno_text(ec.value()); }

// Copies the file that `from` names when it is opened, read to its end. (std::filesystem::copy_file
// takes the length from a stat made before it opens the file, so a file replaced in between by a
// longer one is copied cut short.)
bool copy_whole_file(const fs::path& from, const fs::path& to, std::error_code& ec) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) {
    ec.assign(errno, std::generic_category());
    return false;
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    ec.assign(errno, std::generic_category());
    ::close(in);
    return false;
  }
  std::vector<char> buffer(1 << 20);
  bool ok = true;
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0) ec.assign(errno, std::generic_category());
      ok = got == 0;
      break;
    }
    for (ssize_t done = 0; done < got && ok;) {
      const ssize_t put = ::write(out, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) {
        ec.assign(errno, std::generic_category());
        ok = false;
      } else {
        done += put;
      }
    }
    if (!ok) break;
  }
  ::close(in);
  if (::close(out) != 0 && ok) {
    ec.assign(errno, std::generic_category());
    ok = false;
  }
  return ok;
}

// The index in `folder`, opened as an existing index is opened: a managed directory over a
// memory-mapped one, meta.json read through it.
Result<Index> open_existing(const fs::path& folder) {
  auto mmap = MmapDirectory::open(folder);
  if (!mmap) return fail(QuarrixError(std::move(mmap.error())));
  auto managed = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(std::move(*mmap)));
  if (!managed) return fail(managed.error());
  SegmentMetaInventory inventory;
  auto meta = load_index_meta(*managed, inventory);
  if (!meta) return fail(meta.error());
  return Index::from_parts(std::move(*managed), *meta, inventory);
}

// The bytes of meta.json in `folder`, or nothing when it cannot be read.
std::optional<std::string> read_meta(const fs::path& folder) {
  std::ifstream in(folder / "meta.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// The path without trailing separators, so "a/b/" has the parent "a" like "a/b".
fs::path without_trailing_separators(const fs::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

// Deletes the keys in the copy and commits; the writer ends before this returns.
Status delete_keys(const Index& copy, Field field, const std::vector<std::string>& keys) {
  auto writer = IndexWriter::create(copy);
  if (!writer) return fail(writer.error());
  (*writer)->set_merge_policy(std::make_shared<NoMergePolicy>());
  for (const std::string& key : keys) (*writer)->delete_term(Term::from_field_text(field, key));
  if (auto committed = (*writer)->commit(); !committed) return fail(committed.error());
  return IndexWriter::finish(std::move(*writer));
}

Result<std::uint64_t> live_documents(const Index& index) {
  // Read once, with no reload thread left behind to take the meta lock in the copy later.
  auto reader = IndexReaderBuilder{index, ReloadMode::Manual}.try_build();
  if (!reader) return fail(reader.error());
  std::uint64_t count = 0;
  for (const auto& segment : reader->searcher().segment_readers()) count += segment->num_docs();
  return count;
}

// Steps from the creation of the destination on; the caller removes the destination on failure.
Outcome fill_destination(const fs::path& canonical_source, const fs::path& destination, Field key,
                         const std::vector<std::string>& keys) {
  const std::optional<std::string> meta_before = read_meta(canonical_source);
  auto changed = [&] { return read_meta(canonical_source) != meta_before; };
  const auto changed_text = [] { return std::string("source index changed during copy"); };

  std::error_code ec;
  fs::directory_iterator entries(canonical_source, ec);
  if (ec) return refuse(os_text(ec));
  for (const fs::directory_iterator end; entries != end; entries.increment(ec)) {
    const fs::directory_entry& entry = *entries;
    const fs::file_status status = entry.symlink_status(ec);
    // A file gone since the listing (a temporary file renamed, garbage collected) is not part of the
    // committed state unless meta.json changed, which the check after the loop catches.
    if (ec == std::errc::no_such_file_or_directory) continue;
    if (ec) return refuse(changed() ? changed_text() : os_text(ec));
    if (fs::is_directory(status) || fs::is_symlink(status)) return refuse("source index contains a non-regular file");
    const fs::path name = entry.path().filename();
    if (plat::utf8_lossy(name.native()).ends_with(".lock")) continue;
    if (!copy_whole_file(entry.path(), destination / name, ec)) {
      if (ec == std::errc::no_such_file_or_directory) {
        ec.clear();
        continue;
      }
      return refuse(changed() ? changed_text() : os_text(ec));
    }
  }
  if (ec) return refuse(changed() ? changed_text() : os_text(ec));
  if (!meta_before || read_meta(destination) != meta_before || changed()) return refuse(changed_text());

  auto copy = open_existing(destination);
  if (!copy) return refuse(copy.error().text());
  if (!keys.empty()) {
    if (auto deleted = delete_keys(*copy, key, keys); !deleted) return refuse(deleted.error().text());
  }
  auto count = live_documents(*copy);
  if (!count) return refuse(count.error().text());
  // The copy's own writer and reader left their lock files behind; like the source's, they are not
  // part of the copy.
  for (const LockSpec* lock : {&WRITER_LOCK(), &META_LOCK()}) {
    std::error_code ignored;
    fs::remove(destination / lock->path, ignored);
  }
  return *count;
}

}  // namespace

Outcome clone_index_without_keys(const fs::path& source, const fs::path& destination, const std::string& key_field,
                                 const std::vector<std::string>& keys) {
  if (keys.size() > kMaxReplacementKeys) return refuse("too many replacement keys");

  std::error_code ec;
  const fs::file_status source_status = fs::symlink_status(source, ec);
  if (ec) return refuse(os_text(ec));
  if (fs::is_symlink(source_status)) return refuse("source index must be a plain directory");
  const fs::path canonical_source = fs::canonical(source, ec);
  if (ec) return refuse(os_text(ec));

  const fs::path target = without_trailing_separators(destination);
  if (!target.has_relative_path()) return refuse("destination has no parent");
  // A destination of one relative component lies in the working directory.
  const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const fs::path canonical_parent = fs::canonical(parent, ec);
  if (ec) return refuse(os_text(ec));
  if (plat::path_is_within(canonical_parent, canonical_source)) return refuse("destination must be outside the source index");

  auto index = open_existing(canonical_source);
  if (!index) return refuse(index.error().text());
  const auto field = index->schema().get_field(key_field);
  if (!field) return refuse(QuarrixError::field_not_found(key_field).text());
  const FieldEntry& entry = index->schema().get_field_entry(*field);
  const auto* text = std::get_if<TextOptions>(&entry.options());
  if (entry.kind() != FieldKind::Text || text == nullptr || !text->indexing || text->indexing->tokenizer != "raw") {
    return refuse("replacement key must be an exact indexed string field");
  }

  if (!fs::create_directory(target, ec) || ec) {
    // create_directory reports an existing folder as "not created" without an error.
    return refuse(os_text(ec ? ec : std::make_error_code(std::errc::file_exists)));
  }
  Outcome outcome = fill_destination(canonical_source, target, *field, keys);
  if (!outcome) {
    std::error_code ignored;
    fs::remove_all(target, ignored);
  }
  return outcome;
}

}  // namespace quarrix::client
