#pragma once
// The footer that ends every component file written through the managed directory:
//   body | footer record (compact JSON) | record length L (u32 LE) | magic 1337 (u32 LE)
// The record names the engine and index format versions and carries the CRC-32 of the body.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "quarrix/common/file_slice.hpp"
#include "quarrix/src/directory/directory.hpp"
#include "quarrix/src/directory/terminable_writer.hpp"
#include "quarrix/src/error/companion_errors.hpp"

namespace quarrix {

inline constexpr std::uint32_t FOOTER_MAGIC_NUMBER = 1337;
inline constexpr std::uint32_t FOOTER_MAX_LEN = 50000;
// The engine's own version record, written into every footer.
inline constexpr Version VERSION{0, 26, 0, 7};
inline constexpr std::uint32_t MIN_SUPPORTED_INDEX_FORMAT_VERSION = 4;

struct Footer {
  Version version;
  std::uint32_t crc = 0;
  friend bool operator==(const Footer&, const Footer&) = default;
};

// {"version":{"major":0,"minor":26,"patch":0,"index_format_version":7},"crc":N}
std::string footer_record_text(const Footer& footer);

// Reads and parses the trailer and record of a file; the body is the rest. The checksum is not
// verified. Errors are I/O errors: unexpected end of file or invalid data.
IoResult<std::pair<Footer, FileSlice>> read_footer(const FileSlice& file);

// The CRC-32 that a footer records for `body`.
std::uint32_t body_crc32(ByteSpan body);

// Accepts index format versions 4 to 7.
tl::expected<void, IndexIncompatibility> check_compatibility(const Footer& footer);

// The managed directory's read-open: the body of the file, after the footer checks.
tl::expected<FileSlice, OpenReadError> open_read_with_footer(const Directory& directory,
                                                             const std::filesystem::path& path);

// Checksums the bytes that the inner writer accepts and appends the footer on terminate.
class FooterWriter final : public TerminableWriter {
 public:
  explicit FooterWriter(std::unique_ptr<TerminableWriter> inner) : inner_(std::move(inner)) {}

  IoResult<std::size_t> write(ByteSpan data) override;
  IoStatus flush() override;
  IoStatus terminate() override;

 private:
  std::uint32_t crc_ = 0;
  std::uint64_t hashed_bytes_ = 0;
  std::unique_ptr<TerminableWriter> inner_;
};

}  // namespace quarrix
