/*
 * Steps through consecutive block records, each a 4-byte length, a flag byte and a payload, and
 * exposes one block's content at a time. Flag 1 means a zstd frame, which is unpacked into a
 * reused buffer; any other flag exposes the payload in place. The result of one read is replaced
 * by the next.
 */
#include "quarrix/sstable/block_reader.hpp"

#include <zstd.h>

#include <cstring>
#include <stdexcept>

#include "quarrix/sstable/sstable_error.hpp"
#include "quarrix/sstable/block_codec.hpp"

namespace quarrix::sstable {

namespace {

// Decompression contexts are costly to make and hold no state between frames: one per thread,
// reused by every block reader of that thread.
struct ZstdDecompressor {
  ZSTD_DCtx* ctx;
  ZstdDecompressor() : ctx(ZSTD_createDCtx()) {
    if (ctx == nullptr) throw std::runtime_error("zstd returned null pointer when creating new context");
  }
  ~ZstdDecompressor() { ZSTD_freeDCtx(ctx); }
  ZstdDecompressor(const ZstdDecompressor&) = delete;
  ZstdDecompressor& operator=(const ZstdDecompressor&) = delete;
};

// The context is created on a thread's first compressed block and freed when the thread ends.
ZSTD_DCtx* thread_decompressor() {
  thread_local ZstdDecompressor decompressor;
  return decompressor.ctx;
}

}  // namespace

BlockReader::BlockReader(OwnedBytes data) : data_(std::move(data)) {}

IoResult<bool> BlockReader::read_block() {
  // Cleared first, so that the end of the data or an error leaves no stale block visible.
  block_ = {};
  const std::size_t left = data_.len() - pos_;
  if (left == 0) return false;
  if (left < 4) return io_fail(IoError(IoErrorKind::UnexpectedEof, "failed to read block_len"));
  std::uint32_t block_len;
  std::memcpy(&block_len, data_.data() + pos_, 4);
  pos_ += 4;
  // The length includes the flag byte, so below 2 there is no payload. This marks the end; moving
  // to the end of the data makes later calls answer false too.
  if (block_len < 2) {
    pos_ = data_.len();
    return false;
  }
  if (data_.len() - pos_ < block_len) {
    return io_fail(IoError(IoErrorKind::UnexpectedEof, "failed to read block content"));
  }
  const std::uint8_t flag = data_[pos_];
  const std::span<const std::uint8_t> payload(data_.data() + pos_ + 1, block_len - 1);
  pos_ += block_len;
  if (flag != 1) {
    block_ = payload;
    return true;
  }
  // The frame's claimed size is untrusted: a block never holds more than kMaxBlockContent bytes.
  const unsigned long long claimed = ZSTD_getFrameContentSize(payload.data(), payload.size());
  if (claimed == ZSTD_CONTENTSIZE_ERROR) return io_fail(IoError::other("Unknown frame descriptor"));
  // A frame that does not state its size gets 1 MiB; if it unpacks to more, zstd reports an error.
  std::size_t capacity = std::size_t{1} << 20;
  if (claimed != ZSTD_CONTENTSIZE_UNKNOWN) {
    if (claimed > kMaxBlockContent) return fail_corrupt();
    capacity = static_cast<std::size_t>(claimed);
  }
  buffer_.resize(capacity);
  const std::size_t n = ZSTD_decompressDCtx(thread_decompressor(), buffer_.data(), buffer_.size(), payload.data(), payload.size());
  if (ZSTD_isError(n)) return io_fail(IoError::other(ZSTD_getErrorName(n)));
  block_ = std::span<const std::uint8_t>(buffer_.data(), n);
  return true;
}

}  // namespace quarrix::sstable
