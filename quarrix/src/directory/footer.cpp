/*
 * Writes and reads the footer behind a file's body. On the way out, FooterWriter keeps a running
 * CRC-32 of the body bytes and appends record, length and magic when terminated. On the way in,
 * read_footer works backwards from the last 8 bytes to the record and then cuts the body off as a
 * slice, without reading it. open_read_with_footer adds the format version check to that and hands
 * out the body alone.
 */
#include "quarrix/src/directory/footer.hpp"

#include <zlib.h>

#include <array>

#include "platform/json/json_record.hpp"
#include "platform/json/json_value.hpp"

namespace quarrix {
namespace {

// The lowest byte comes first whatever the host's byte order: 1337 is 0x0539 and becomes 39 05 00
// 00.
std::array<std::uint8_t, 4> le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// Each byte is widened before the shift; as a promoted signed int, a top byte of 128 or more would
// be shifted into the sign bit.
std::uint32_t load_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The position in this table is the index handed to required, and parse_version fills Version in
// the same order, so a reordering must be made in both.
constexpr plat::json::FieldSpec kVersionFields[] = {
    {"major", true}, {"minor", true}, {"patch", true}, {"index_format_version", true}};
constexpr plat::json::FieldSpec kFooterFields[] = {{"version", true}, {"crc", true}};

plat::Result<Version> parse_version(const plat::json::Value& value) {
  auto rec = plat::json::Record::read(value, "struct Version", kVersionFields);
  if (!rec) return tl::unexpected(rec.error());
  std::uint32_t parts[4];
  for (std::size_t i = 0; i < 4; ++i) {
    auto n = plat::json::required(*rec, i, kVersionFields[i].name, plat::json::as_u32);
    if (!n) return tl::unexpected(n.error());
    parts[i] = *n;
  }
  return Version{parts[0], parts[1], parts[2], parts[3]};
}

plat::Result<Footer> parse_footer(std::string_view text) {
  auto value = plat::json::parse(text);
  if (!value) return tl::unexpected(value.error());
  auto rec = plat::json::Record::read(*value, "struct Footer", kFooterFields);
  if (!rec) return tl::unexpected(rec.error());
  auto version = plat::json::required(*rec, 0, "version", parse_version);
  if (!version) return tl::unexpected(version.error());
  auto crc = plat::json::required(*rec, 1, "crc", plat::json::as_u32);
  if (!crc) return tl::unexpected(crc.error());
  return Footer{*version, *crc};
}

}  // namespace

// Built by hand, which fixes the key order and leaves out whitespace; the values are all integers,
// so nothing needs escaping.
std::string footer_record_text(const Footer& footer) {
  const Version& v = footer.version;
  return "{\"version\":{\"major\":" + std::to_string(v.major) + ",\"minor\":" + std::to_string(v.minor) +
         ",\"patch\":" + std::to_string(v.patch) + ",\"index_format_version\":" +
         std::to_string(v.index_format_version) + "},\"crc\":" + std::to_string(footer.crc) + "}";
}

// For a file of 1085 bytes with a record length of 77, total is 85, the record is bytes 1000 to
// 1077 and the body is bytes 0 to 1000, ends excluded.
IoResult<std::pair<Footer, FileSlice>> read_footer(const FileSlice& file) {
  const std::size_t len = file.len();
  if (len < 4) {
    return io_fail(IoError(IoErrorKind::UnexpectedEof, "File corrupted. The file is smaller than 4 bytes (len=" +
                                                           std::to_string(len) + ")."));
  }
  if (len < 8) return io_fail(IoError::unexpected_eof());
  auto trailer = file.read_bytes_slice(len - 8, len);
  if (!trailer) return io_fail(trailer.error());
  const std::uint32_t footer_len = load_le32(trailer->data());
  const std::uint32_t magic = load_le32(trailer->data() + 4);
  // Checked before the length, which means nothing unless the magic shows that a footer is there.
  if (magic != FOOTER_MAGIC_NUMBER) {
    return io_fail(IoError::invalid_data(
        "Footer magic byte mismatch. File corrupted or index was created using old an quarrix version which is not "
        "supported anymore. Please use quarrix 0.15 or above to recreate the index."));
  }
  // Bounds the record read below, since the length comes from the file itself; it also keeps total
  // at 50008 or less.
  if (footer_len > FOOTER_MAX_LEN) {
    return io_fail(IoError::invalid_data("Footer seems invalid as it suggests a footer len of " +
                                         std::to_string(footer_len) +
                                         ". File is corrupted, or the index was created with a different & old "
                                         "version of quarrix."));
  }
  const std::size_t total = static_cast<std::size_t>(footer_len) + 8;
  if (len < total) {
    return io_fail(IoError(IoErrorKind::UnexpectedEof, "File corrupted. The file is smaller than it's footer bytes (len=" +
                                                           std::to_string(total) + ")."));
  }
  auto record = file.read_bytes_slice(len - total, len - 8);
  if (!record) return io_fail(record.error());
  auto footer = parse_footer(record->as_string_view());
  if (!footer) {
    const std::string& message = footer.error().message();
    // A record that stops in the middle of its JSON is told apart by the start of the parser's
    // message and reported as a short file; other parse failures are invalid data. A change to
    // that wording would change the error kind.
    const bool early_end = message.rfind("EOF while parsing", 0) == 0;
    return io_fail(IoError(early_end ? IoErrorKind::UnexpectedEof : IoErrorKind::InvalidData, message));
  }
  return std::pair{*footer, file.slice(0, len - total)};
}

// One call over the whole body gives the same value as FooterWriter's chained calls over its
// pieces. An empty body gives 0, the value crc_ starts from.
std::uint32_t body_crc32(ByteSpan body) {
  return static_cast<std::uint32_t>(crc32_z(0, body.data(), body.size()));
}

// Only the index format version decides; major, minor and patch play no part.
tl::expected<void, IndexIncompatibility> check_compatibility(const Footer& footer) {
  const std::uint32_t format = footer.version.index_format_version;
  if (format >= MIN_SUPPORTED_INDEX_FORMAT_VERSION && format <= VERSION.index_format_version) return {};
  return tl::unexpected(IndexIncompatibility::format_version_mismatch(VERSION, footer.version));
}

// Footer failures come back as I/O errors tied to the path, while an unsupported format has its
// own error, so callers can tell a damaged file from an incompatible one. The recorded checksum is
// not compared with the body here.
tl::expected<FileSlice, OpenReadError> open_read_with_footer(const Directory& directory,
                                                             const std::filesystem::path& path) {
  auto file = directory.open_read(path);
  if (!file) return tl::unexpected(file.error());
  auto footer = read_footer(*file);
  if (!footer) return tl::unexpected(OpenReadError::io_error(share(footer.error()), path));
  if (auto compatible = check_compatibility(footer->first); !compatible) {
    return tl::unexpected(OpenReadError::incompatible_index(compatible.error()));
  }
  return std::move(footer->second);
}

IoResult<std::size_t> FooterWriter::write(ByteSpan data) {
  if (!inner_) return io_fail(IoError::other("footer writer already terminated"));
  auto n = inner_->write(data);
  if (!n) return n;
  // Hashes only what the inner writer took. If it accepts 6 of 10 bytes, the caller offers the
  // other 4 again, and hashing all 10 now would count those twice.
  crc_ = static_cast<std::uint32_t>(crc32_z(crc_, data.data(), *n));
  hashed_bytes_ += *n;
  return n;
}

IoStatus FooterWriter::flush() {
  if (!inner_) return io_fail(IoError::other("footer writer already terminated"));
  return inner_->flush();
}

IoStatus FooterWriter::terminate() {
  if (!inner_) return io_fail(IoError::other("footer writer already terminated"));
  // Taking the writer out first makes termination a one-time step: even if a write below fails,
  // later calls report an already terminated writer. The inner writer is released on return in
  // every case.
  std::unique_ptr<TerminableWriter> inner = std::move(inner_);
  const std::string record = footer_record_text(Footer{VERSION, crc_});
  // Goes to the inner writer directly, because passing through this class's write would add the
  // footer to the checksum of the body.
  if (auto st = inner->write_all(as_bytes_of(record)); !st) return st;
  const auto length = le32(static_cast<std::uint32_t>(record.size()));
  if (auto st = inner->write_all(length); !st) return st;
  const auto magic = le32(FOOTER_MAGIC_NUMBER);
  if (auto st = inner->write_all(magic); !st) return st;
  return inner->terminate();
}

}  // namespace quarrix
