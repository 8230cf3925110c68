/*
 * Turns a location string into an engine index with a reader. The text selects one of three
 * openers; each builds a Directory and hands it to open_index, which adds the managed layer and
 * loads the committed metadata. For S3 the byte source is connected first and then served through
 * temporary files, through the RAM cache, or directly. Each step returns at its first failure, and
 * ownership of source, directory and index moves forward, so the finished CachedIndex holds what
 * it needs.
 */
#include "quarrix-extension/quarrix-client/src/cache/bundle_source_opener.hpp"

#include <cstdlib>
#include <string>

#include "platform/text/unicode_space.hpp"
#include "platform/text/utf8.hpp"
#include "quarrix-extension/quarrix-client/src/byte_source/bundle_directory.hpp"
#include "quarrix-extension/quarrix-client/src/byte_source/local_file_source.hpp"
#include "quarrix-extension/quarrix-client/src/cache/caching_bundle_directory.hpp"
#include "quarrix-extension/quarrix-client/src/cache/s3_connector.hpp"
#include "quarrix-extension/quarrix-client/src/ram_cache/caching_byte_source.hpp"
#include "quarrix/src/directory/managed_directory.hpp"
#include "quarrix/src/directory/mmap_directory.hpp"
#include "quarrix/src/index/meta_file.hpp"

namespace quarrix::client {
namespace {

constexpr std::string_view kBundleSuffix = ".bundle";

// The match is case-sensitive: "a.bundle" is a bundle file and "a.BUNDLE" is taken as a directory.
// The size test must come first, because the subtraction would wrap for a shorter location and
// substr would throw.
bool is_bundle_file_location(std::string_view location) {
  return location.size() >= kBundleSuffix.size() &&
         location.substr(location.size() - kBundleSuffix.size()) == kBundleSuffix;
}

// The I/O error's kind is not carried over; the prefix and its text are what tell callers which
// step failed.
QuarrixError invalid(std::string_view prefix, const IoError& error) {
  return QuarrixError::invalid_argument(std::string(prefix) + error.text());
}

// The engine index over `directory`: the managed directory around it and the committed metadata.
Result<Index> open_index(std::unique_ptr<Directory> directory) {
  auto managed = ManagedDirectory::wrap(std::move(directory));
  if (!managed) return fail(std::move(managed.error()));
  // load_index_meta gets this inventory while reading the metadata, and the same object then moves
  // into the index. Passing a fresh one to from_parts would separate the index from what was
  // registered during the load.
  SegmentMetaInventory inventory;
  auto meta = load_index_meta(*managed, inventory);
  if (!meta) return fail(std::move(meta.error()));
  return Index::from_parts(std::move(*managed), *meta, std::move(inventory));
}

Result<Index> open_local_directory(std::string_view key) {
  auto directory = MmapDirectory::open(std::filesystem::path(std::string(key)));
  if (!directory) return fail(QuarrixError(std::move(directory.error())));
  return open_index(std::make_unique<MmapDirectory>(std::move(*directory)));
}

Result<Index> open_local_bundle(std::string_view location) {
  auto file = LocalFileSource::open(std::filesystem::path(std::string(location)));
  if (!file) return fail(invalid("local bundle error: ", file.error()));
  auto bundle = read_bundle_footer(std::move(*file));
  if (!bundle) return fail(invalid("bundle open error: ", bundle.error()));
  return open_index(std::make_unique<BundleDirectory>(std::move(*bundle)));
}

Result<Index> open_s3_bundle(std::string_view location, const std::optional<S3ClientOptions>& options) {
  const auto url = parse_s3_url(location);
  if (!url) return fail(QuarrixError::invalid_argument("invalid S3 URL: " + std::string(location)));
  auto connected = connect_s3_source(*url, options);
  if (!connected) return fail(invalid("S3 source error: ", connected.error()));
  SharedByteSource source = std::move(connected->source);
  // A reference into `connected`, which lives until the function returns; moving the source out
  // above leaves the version intact.
  const std::string& version = connected->version;

  if (!tmp_cache_disabled()) {
    // The footer straight from storage; the files then through local cache copies.
    auto bundle = read_bundle_footer(std::move(source));
    if (!bundle) return fail(invalid("bundle open error: ", bundle.error()));
    auto directory = CachingBundleDirectory::create(BundleDirectory(std::move(*bundle)), location, version);
    if (!directory) return fail(invalid("cache dir error: ", directory.error()));
    return open_index(std::move(*directory));
  }
  auto ram_cache = ram_cache_global();
  // The wrapper goes on before the footer is read, so the footer and the later file reads both
  // pass through the cache. With capacity 0 the source stays unwrapped.
  if (ram_cache->capacity_bytes() != 0) {
    std::string identity = version.empty() ? std::string(location) : std::string(location) + "#" + version;
    source = std::make_shared<const CachingByteSource>(std::move(source), std::move(ram_cache), std::move(identity));
  }
  auto bundle = read_bundle_footer(std::move(source));
  if (!bundle) return fail(invalid("bundle open error: ", bundle.error()));
  return open_index(std::make_unique<BundleDirectory>(std::move(*bundle)));
}

}  // namespace

bool tmp_cache_disabled() {
  const char* value = std::getenv("QUARRIX_DISABLE_TMP_CACHE");
  if (value == nullptr || !plat::is_valid_utf8(value)) return false;
  // " TRUE " is trimmed and lowered to "true" and disables the cache; "0" or an empty value leaves
  // it enabled. Validity is checked first because the trimming works on UTF-8 text.
  std::string text(plat::trim_unicode_white_space(value));
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text == "1" || text == "on" || text == "yes" || text == "true";
}

Result<SharedCachedIndex> open_bundle_source(std::string_view location, std::string_view key,
                                             const std::optional<S3ClientOptions>& options) {
  Result<Index> index = is_s3_location(location)           ? open_s3_bundle(location, options)
                        : is_bundle_file_location(location) ? open_local_bundle(location)
                                                            : open_local_directory(key);
  if (!index) return fail(std::move(index.error()));
  // The reader is built while `index` still holds its value; the move into CachedIndex has to come
  // after.
  auto reader = IndexReaderBuilder::from_index(*index).try_build();
  if (!reader) return fail(std::move(reader.error()));
  return std::make_shared<const CachedIndex>(CachedIndex{std::move(*index), std::move(*reader)});
}

}  // namespace quarrix::client
