/*
 * Turns a merge between S3 objects and local folders into a purely local one. merge_indices_s3
 * swaps each bundle source for a folder that extract_bundle fills from the object's footer and
 * byte ranges, hands the paths to merge_indices, then packs the merged folder and uploads it. The
 * temporary folders are owned by locals of these calls, so an early return on an error removes
 * them just as success does. The store is written to only at the very end, once the merge and the
 * packing have succeeded.
 */
#include "quarrix-extension/quarrix-client/src/merge/merge_indices_s3.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/text/utf8.hpp"
#include "quarrix-extension/quarrix-client/src/byte_source/bundle_footer.hpp"
#include "quarrix-extension/quarrix-client/src/cache/index_location.hpp"
#include "quarrix-extension/quarrix-client/src/s3_source/s3_source.hpp"
#include "quarrix-extension/quarrix-client/src/s3_upload/s3_put_object.hpp"
#include "quarrix-extension/quarrix-client/src/segment_packer/segment_packer.hpp"

namespace quarrix::client {
namespace {

namespace fs = std::filesystem;

tl::unexpected<plat::Error> failure(std::string message) { return plat::fail(std::move(message)); }

std::string os_text(int err) { return IoError::from_errno(err).text(); }

// A new uniquely named folder in the system's temporary folder, removed with its contents on scope exit.
class TemporaryFolder {
 public:
  static plat::Result<std::unique_ptr<TemporaryFolder>> create(const char* stem) {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) return plat::fail(os_text(ec.value()));
    std::string pattern = (base / (std::string(stem) + "-XXXXXX")).string();
    // mkdtemp fills in the X's inside this buffer, so `pattern` holds the real path only after the
    // call.
    if (::mkdtemp(pattern.data()) == nullptr) return plat::fail(os_text(errno));
    // The constructor is private, out of reach for std::make_unique.
    return std::unique_ptr<TemporaryFolder>(new TemporaryFolder(fs::path(pattern)));
  }
  ~TemporaryFolder() {
    std::error_code ec;
    // The error_code overload keeps a filesystem error from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  // A copy's destructor would remove the folder while the other object still names it.
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  explicit TemporaryFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

std::string quoted(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : name) {
    // Plain char may be signed: 0xc3 would then be negative, count as below 0x20 and be escaped,
    // breaking up UTF-8 text.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += "\\u{";
          if (u >= 16) out += kHex[u >> 4];
          out += kHex[u & 15];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

plat::Status write_new_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  // With O_EXCL an existing file or symbolic link of that name is an error, not something to
  // overwrite or follow.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return plat::fail(os_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked, and the next round goes on from `done`. Empty
    // contents skip the loop and leave an empty file.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, as close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return plat::fail(os_text(err));
    }
    // A zero result makes no progress, so retrying could loop forever.
    if (n == 0) {
      ::close(fd);
      return plat::fail(IoError::write_zero().text());
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) return plat::fail(os_text(errno));
  return {};
}

// Extracts the bundle behind `location` into a new temporary folder.
plat::Result<std::unique_ptr<TemporaryFolder>> extract_bundle(const std::string& location,
                                                              const std::optional<S3ClientOptions>& options) {
  const auto url = parse_s3_url(location);
  if (!url) return failure("invalid S3 URL: " + location);
  auto source = s3_head_object(url->bucket, url->key, options);
  if (!source) return failure("S3 source error for '" + location + "': " + source.error().text());
  auto bundle = read_bundle_footer(*source);
  if (!bundle) return failure("bundle open error for '" + location + "': " + bundle.error().text());
  auto folder = TemporaryFolder::create("quarrix-merge-src");
  if (!folder) return failure("failed to create temp dir: " + folder.error().message());
  auto extract_failure = [&](const std::string& why) { return failure("failed to extract bundle '" + location + "': " + why); };
  // Every name is checked before anything is written. The ranges were checked by the footer reader.
  for (const auto& [name, range] : *bundle->files) {
    if (auto ok = check_bundle_file_name(name); !ok) return extract_failure(ok.error().message());
  }
  for (const auto& [name, range] : *bundle->files) {
    // The second argument is an end, not a length: offset 100 with length 20 reads from 100 up to
    // 120.
    auto bytes = bundle->source->read_range(range.offset, range.offset + range.length);
    if (!bytes) return extract_failure(bytes.error().text());
    if (auto written = write_new_file((*folder)->path() / name, *bytes); !written) {
      return extract_failure(written.error().message());
    }
  }
  return folder;
}

}  // namespace

// extract_bundle joins the name to its folder with `/`, where an absolute name would replace the
// folder and ".." would climb out of it.
plat::Status check_bundle_file_name(std::string_view name) {
  // "C:x" holds no separator yet names a drive on Windows; "1:x" does not count as one.
  const bool drive = name.size() >= 2 && name[1] == ':' &&
                     ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
  // The explicit length 3 keeps the NUL in the searched set; built from the literal alone, the
  // view would end before it.
  if (name.empty() || name == "." || name == ".." || drive || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return plat::fail("invalid bundle file name: " + quoted(name));
  }
  return {};
}

plat::Result<std::string> merge_indices_s3(const std::vector<std::string>& sources, const std::string& output_url,
                                           const std::optional<S3ClientOptions>& options, const EvictIndexFn& evict) {
  if (sources.empty()) return failure("merge_indices_s3: no source paths provided");

  // local[i] stands for sources[i], which keeps the merged documents in the order the caller gave.
  std::vector<std::string> local;
  // `local` holds only path strings, so these owners must live until the merge has read the
  // folders.
  std::vector<std::unique_ptr<TemporaryFolder>> extracted;
  for (const std::string& source : sources) {
    if (!is_s3_location(source)) {
      local.push_back(source);
      continue;
    }
    auto folder = extract_bundle(source, options);
    if (!folder) return plat::fail(folder.error());
    local.push_back(plat::utf8_lossy((*folder)->path().string()));
    extracted.push_back(std::move(*folder));
  }

  auto output = TemporaryFolder::create("quarrix-merge-out");
  if (!output) return failure("failed to create output temp dir: " + output.error().message());
  // A child that does not exist yet: merge_indices makes it, and it goes away with its temporary
  // parent.
  const std::string merged_path = ((*output)->path() / "merged").string();
  if (!plat::is_valid_utf8(merged_path)) return failure("temp output path is not valid UTF-8");

  // These evictions cover the local paths and come before the upload, so they have happened even
  // if the upload then fails.
  auto stats = merge_indices(local, merged_path, evict);
  if (!stats) return stats;

  auto entries = collect_directory_files(merged_path);
  if (!entries) return failure("failed to pack merged index: " + entries.error().text());
  std::vector<std::uint8_t> bundle;
  if (auto footer = assemble_bundle(*entries, bundle); !footer) {
    return failure("failed to pack merged index: " + footer.error().text());
  }
  // `bundle` now has the packed bytes, so the entries need not be held through the upload.
  entries->clear();

  const auto url = parse_s3_url(output_url);
  if (!url) return failure("invalid S3 output URL: " + output_url);
  if (auto put = s3_put_object(url->bucket, url->key, bundle, options); !put) {
    return failure("S3 upload failed: " + put.error().text());
  }
  if (evict) {
    // Local sources are skipped because merge_indices has already passed them to `evict`.
    for (const std::string& source : sources) {
      if (is_s3_location(source)) evict(source);
    }
    evict(output_url);
  }
  return stats;
}

}  // namespace quarrix::client
