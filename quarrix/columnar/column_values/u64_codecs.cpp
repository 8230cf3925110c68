/*
 * Picks the cheapest of several u64 encodings for a column, writes it, and opens the stored bytes
 * again for reading. On writing, each value goes to the statistics collector and to one estimator
 * per candidate codec; then the estimates are compared, and the winner goes over the values a
 * second time to serialize them. An estimator must see collect() for the whole column, then
 * finish(), and only then estimate() or serialize(). On reading, the header is split off first,
 * and the open functions check that the remaining bytes can hold the packed rows before they build
 * a decoder.
 */
#include "quarrix/columnar/column_values/u64_codecs.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "quarrix/columnar/column_values/exact_divisor.hpp"
#include "quarrix/common/vint.hpp"

namespace quarrix::columnar {
namespace {

using bitpacker::num_bits_for_max;

// Rounded up to whole bytes: 3 values of 5 bits are 15 bits and take (15 + 7) / 8 = 2 bytes. The
// 64-bit product has room for 2^32 rows of 64 bits.
std::uint64_t packed_len(std::uint64_t num_values, std::uint32_t num_bits) {
  return (num_values * num_bits + 7) / 8;
}

// Stores (v - min) / gcd at one fixed width. The width follows from the statistics and is not
// stored: BitpackedDecoder::open derives it with the same expression, so the two must stay in
// step. With min 100, max 160 and gcd 20 the largest packed value is 3, which needs 2 bits.
class BitpackedEstimator final : public CodecEstimator {
 public:
  void collect(std::uint64_t) override {}
  void finish() override {}
  std::optional<std::uint64_t> estimate(const ColumnStats& stats) const override {
    const auto bits = num_bits_for_max((stats.max_value - stats.min_value) / stats.gcd);
    return stats.num_bytes() + packed_len(stats.num_rows, bits);
  }
  void serialize(const ColumnStats& stats, const Iterable<std::uint64_t>& values,
                 std::vector<std::uint8_t>& out) const override {
    stats.serialize(out);
    const auto bits = num_bits_for_max((stats.max_value - stats.min_value) / stats.gcd);
    bitpacker::BitpackedWriter writer;
    const ExactDivisor gcd(stats.gcd);
    values.for_each([&](std::uint64_t v) { writer.write(gcd.divide_exact(v - stats.min_value), bits, out); });
    writer.flush(out);
  }
};

// Offset for signed deviations held in a u64. Without it a value 3 below the line would wrap to
// nearly 2^64 and count as the largest; with it, -3 and +5 become kMidPoint - 3 and kMidPoint + 5
// and compare in the right order.
constexpr std::uint64_t kMidPoint = (1ULL << 63) - 1;

// Fits one line to the first kLinearBlockLen raw values and stores how far each value of the
// column lies from it. A shorter column never gets a line, and estimate() then rules the codec
// out.
class LinearEstimator final : public CodecEstimator {
 public:
  void collect(std::uint64_t value) override {
    if (!line_) {
      buffer_.push_back(value);
      if (buffer_.size() == kLinearBlockLen) {
        line_ = Line::train(buffer_);
        // The buffered rows are replayed in order, so seen_ stays equal to the row number at which
        // the line is evaluated.
        for (std::uint64_t v : buffer_) observe(v);
        buffer_.clear();
        buffer_.shrink_to_fit();
      }
      return;
    }
    observe(value);
  }
  // Shifts the line by the smallest deviation so that residuals start at 0. With deviations from
  // -3 to +5 the intercept moves by -3 and the residuals run from 0 to 8, which fits 4 bits. A
  // second call would shift the line again, so it must run just once.
  void finish() override {
    if (line_) line_->intercept += min_deviation_ - kMidPoint;
  }
  std::optional<std::uint64_t> estimate(const ColumnStats& stats) const override {
    if (!line_) return std::nullopt;
    const auto bits = num_bits_for_max(max_deviation_ - min_deviation_);
    return stats.num_bytes() + vint_len(line_->slope) + vint_len(line_->intercept) + 1 +
           packed_len(stats.num_rows, bits);
  }
  void serialize(const ColumnStats& stats, const Iterable<std::uint64_t>& values,
                 std::vector<std::uint8_t>& out) const override {
    if (!line_) throw std::logic_error("linear codec serialized without a line");
    stats.serialize(out);
    vint_write_u64(line_->slope, out);
    vint_write_u64(line_->intercept, out);
    const auto bits = num_bits_for_max(max_deviation_ - min_deviation_);
    out.push_back(bits);
    bitpacker::BitpackedWriter writer;
    std::uint32_t row = 0;
    // The values must come in the order collect() saw them, because the row counter picks the
    // point on the line.
    values.for_each([&](std::uint64_t v) { writer.write(v - line_->eval(row++), bits, out); });
    writer.flush(out);
  }

 private:
  void observe(std::uint64_t v) {
    const std::uint64_t deviation = v - line_->eval(seen_) + kMidPoint;
    min_deviation_ = std::min(min_deviation_, deviation);
    max_deviation_ = std::max(max_deviation_, deviation);
    ++seen_;
  }
  std::vector<std::uint64_t> buffer_;
  std::optional<Line> line_;
  std::uint64_t min_deviation_ = UINT64_MAX;
  std::uint64_t max_deviation_ = 0;
  std::uint32_t seen_ = 0;
};

// Fits a separate line to each block of kLinearBlockLen values. Collecting only adds up sizes,
// from lines trained on raw values; serialize() trains again on the normalised ones, so the
// estimate can differ from the size written.
class BlockwiseLinearEstimator final : public CodecEstimator {
 public:
  void collect(std::uint64_t value) override {
    buffer_.push_back(value);
    if (buffer_.size() == kLinearBlockLen) flush_block();
  }
  void finish() override {
    if (!buffer_.empty()) flush_block();
  }
  std::optional<std::uint64_t> estimate(const ColumnStats& stats) const override {
    std::uint64_t size = stats.num_bytes() + meta_bytes_ + data_bytes_ + 4;
    // Dividing by gcd saves about log2(gcd) bits per row, which the raw blocks measured by
    // collect() do not account for. For gcd 1000 the logarithm is rounded down to 9, so 800 rows
    // save 800 * 9 / 8 = 900 bytes. The result stops at 0 instead of wrapping.
    if (stats.gcd >= 2) {
      const auto log2 = static_cast<float>(63 - __builtin_clzll(stats.gcd));
      const float saved = static_cast<float>(stats.num_rows) * log2 * 0.125f;
      const std::uint64_t saved_bytes =
          saved >= 18446744073709551616.0f ? UINT64_MAX : static_cast<std::uint64_t>(saved);
      size = size > saved_bytes ? size - saved_bytes : 0;
    }
    return size;
  }
  // Layout: statistics, the residuals of the blocks, then each block's line and width, then the
  // length of that metadata in 4 bytes. The decoder starts from this trailer to find the metadata.
  void serialize(const ColumnStats& stats, const Iterable<std::uint64_t>& values,
                 std::vector<std::uint8_t>& out) const override {
    stats.serialize(out);
    std::vector<std::uint8_t> meta;
    std::vector<std::uint64_t> block;
    block.reserve(kLinearBlockLen);
    bitpacker::BitpackedWriter writer;
    std::uint64_t num_blocks = 0;
    auto flush = [&] {
      if (block.empty()) throw std::logic_error("assertion failed: !buffer.is_empty()");
      const Line line = Line::train(block);
      std::uint8_t bits = 0;
      for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] -= line.eval(static_cast<std::uint32_t>(i));
        bits = std::max(bits, num_bits_for_max(block[i]));
      }
      // A full block of 512 values takes exactly 64 * bits bytes, so the next block starts on a
      // byte boundary even when its width differs. Only the last block can end inside a byte.
      for (std::uint64_t r : block) writer.write(r, bits, out);
      vint_write_u64(line.slope, meta);
      vint_write_u64(line.intercept, meta);
      meta.push_back(bits);
      block.clear();
      ++num_blocks;
    };
    const ExactDivisor gcd(stats.gcd);
    values.for_each([&](std::uint64_t v) {
      block.push_back(gcd.divide_exact(v - stats.min_value));
      if (block.size() == kLinearBlockLen) flush();
    });
    if (!block.empty()) flush();
    writer.flush(out);
    if (num_blocks != (std::uint64_t{stats.num_rows} + kLinearBlockLen - 1) / kLinearBlockLen)
      throw std::logic_error("assertion failed: num_blocks == num_rows.div_ceil(512)");
    out.insert(out.end(), meta.begin(), meta.end());
    const auto meta_len = static_cast<std::uint32_t>(meta.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(meta_len >> (8 * i)));
  }

 private:
  void flush_block() {
    const Line line = Line::train(buffer_);
    std::uint64_t max_residual = 0;
    for (std::size_t i = 0; i < buffer_.size(); ++i)
      max_residual = std::max(max_residual, buffer_[i] - line.eval(static_cast<std::uint32_t>(i)));
    data_bytes_ += packed_len(buffer_.size(), num_bits_for_max(max_residual));
    meta_bytes_ += vint_len(line.slope) + vint_len(line.intercept) + 1;
    buffer_.clear();
  }
  std::vector<std::uint64_t> buffer_;
  std::uint64_t data_bytes_ = 0;
  std::uint64_t meta_bytes_ = 0;
};

IoResult<bitpacker::BitpackedReader> unpacker_for(std::uint8_t num_bits) {
  auto reader = bitpacker::BitpackedReader::open(num_bits);
  if (!reader) return io_fail(IoError::invalid_data("assertion failed: num_bits <= 7 * 8 || num_bits == 64"));
  return *reader;
}

IoError too_short() { return IoError::invalid_data("Column values shorter than their row count requires"); }

// What a linear block starts with: its line (slope and intercept as VInts) and its bit width.
struct LineHead {
  Line line;
  bitpacker::BitpackedReader unpacker;
};

// Leaves the cursor just behind the width byte: LinearDecoder finds its residuals there,
// BlockwiseLinearDecoder the head of the next block.
IoResult<LineHead> read_line_head(std::span<const std::uint8_t>& cursor) {
  auto slope = vint_read_u64(cursor);
  if (!slope) return io_fail(slope.error());
  auto intercept = vint_read_u64(cursor);
  if (!intercept) return io_fail(intercept.error());
  if (cursor.empty()) return io_fail(IoError::unexpected_eof());
  auto unpacker = unpacker_for(cursor[0]);
  if (!unpacker) return io_fail(unpacker.error());
  cursor = cursor.subspan(1);
  return LineHead{Line{*slope, *intercept}, *unpacker};
}

}  // namespace

std::unique_ptr<CodecEstimator> make_codec_estimator(CodecType codec) {
  switch (codec) {
    case CodecType::Bitpacked: return std::make_unique<BitpackedEstimator>();
    case CodecType::Linear: return std::make_unique<LinearEstimator>();
    case CodecType::BlockwiseLinear: return std::make_unique<BlockwiseLinearEstimator>();
  }
  throw std::logic_error("unknown codec type");
}

// Goes over `values` twice, for collect() and for serialize(), so the iterable must yield the same
// sequence each time. The encoded column is built in memory and handed to the sink in one write.
IoStatus write_u64_column_values(const Iterable<std::uint64_t>& values, std::span<const CodecType> codecs,
                                 ByteSink& sink) {
  std::vector<std::unique_ptr<CodecEstimator>> estimators;
  for (CodecType c : codecs) estimators.push_back(make_codec_estimator(c));
  ColumnStatsCollector collector;
  values.for_each([&](std::uint64_t v) {
    collector.collect(v);
    for (auto& e : estimators) e->collect(v);
  });
  for (auto& e : estimators) e->finish();
  const ColumnStats stats = collector.stats();
  std::optional<std::size_t> best;
  std::uint64_t best_size = 0;
  for (std::size_t i = 0; i < estimators.size(); ++i) {
    const auto size = estimators[i]->estimate(stats);
    if (size && (!best || *size < best_size)) {
      best = i;
      best_size = *size;
    }
  }
  if (!best) return io_fail(IoError::invalid_data("No available applicable codec."));
  std::vector<std::uint8_t> out;
  out.reserve(best_size + 1);
  out.push_back(static_cast<std::uint8_t>(codecs[*best]));
  estimators[*best]->serialize(stats, values, out);
  return sink.write_all(out);
}

IoResult<CodecHeader> read_codec_header(const OwnedBytes& bytes) {
  if (bytes.len() == 0 || bytes[0] > 2) return io_fail(IoError::invalid_data("Failed to read codec type"));
  std::span<const std::uint8_t> cursor = bytes.as_slice().subspan(1);
  auto stats = ColumnStats::deserialize(cursor);
  if (!stats) return io_fail(stats.error());
  const std::size_t consumed = bytes.len() - cursor.size();
  return CodecHeader{static_cast<CodecType>(bytes[0]), *stats, bytes.slice(consumed, bytes.len())};
}

IoResult<BitpackedDecoder> BitpackedDecoder::open(const ColumnStats& stats, OwnedBytes data) {
  auto unpacker = unpacker_for(num_bits_for_max((stats.max_value - stats.min_value) / stats.gcd));
  if (!unpacker) return io_fail(unpacker.error());
  if (data.len() < packed_len(stats.num_rows, unpacker->num_bits())) return io_fail(too_short());
  return BitpackedDecoder(stats, std::move(data), *unpacker);
}

// Translates the value range into packed numbers, rounding low up and high down. With min 100 and
// gcd 10, the range 115 to 139 becomes 2 to 3, the values 120 and 130; 111 to 119 becomes 2 to 1,
// which is empty. Matches are appended to what `rows` already holds.
void BitpackedDecoder::rows_in_range(std::uint64_t low, std::uint64_t high, std::uint32_t start, std::uint32_t end,
                                     std::vector<std::uint32_t>& rows) const {
  if (low > high || high < stats_.min_value) return;
  end = std::min(end, stats_.num_rows);
  if (start >= end) return;
  const std::uint64_t from_min = low > stats_.min_value ? low - stats_.min_value : 0;
  const std::uint64_t packed_low = from_min / stats_.gcd + (from_min % stats_.gcd != 0 ? 1 : 0);
  const std::uint64_t packed_high = (high - stats_.min_value) / stats_.gcd;
  if (packed_low > packed_high) return;
  std::vector<std::uint32_t> found;
  unpacker_.filter_range(packed_low, packed_high, start, end, data_.as_slice(), found);
  rows.insert(rows.end(), found.begin(), found.end());
}

IoResult<LinearDecoder> LinearDecoder::open(const ColumnStats& stats, OwnedBytes data) {
  std::span<const std::uint8_t> cursor = data.as_slice();
  auto head = read_line_head(cursor);
  if (!head) return io_fail(head.error());
  if (cursor.size() < packed_len(stats.num_rows, head->unpacker.num_bits())) return io_fail(too_short());
  const std::size_t offset = data.len() - cursor.size();
  return LinearDecoder(stats, data.slice(offset, data.len()), head->line, head->unpacker);
}

IoResult<BlockwiseLinearDecoder> BlockwiseLinearDecoder::open(const ColumnStats& stats, OwnedBytes data) {
  if (data.len() < 4) return io_fail(IoError::invalid_data("Blockwise linear data shorter than its trailer"));
  std::uint32_t meta_len;
  std::memcpy(&meta_len, data.data() + data.len() - 4, 4);
  // Added in 64 bits, since a stored length close to 2^32 would wrap in 32. The subtraction below
  // relies on this check.
  if (std::uint64_t{meta_len} + 4 > data.len())
    return io_fail(IoError::invalid_data("Blockwise linear metadata length exceeds the data"));
  const std::size_t residual_len = data.len() - 4 - meta_len;
  std::span<const std::uint8_t> cursor = data.as_slice().subspan(residual_len, meta_len);
  const std::uint64_t num_blocks = (std::uint64_t{stats.num_rows} + kLinearBlockLen - 1) / kLinearBlockLen;
  auto blocks = std::make_shared<std::vector<BlockMeta>>();
  blocks->reserve(num_blocks);
  std::uint64_t offset = 0;
  for (std::uint64_t b = 0; b < num_blocks; ++b) {
    auto head = read_line_head(cursor);
    if (!head) return io_fail(head.error());
    const std::uint64_t rows_in_block =
        std::min<std::uint64_t>(kLinearBlockLen, stats.num_rows - b * kLinearBlockLen);
    if (offset + packed_len(rows_in_block, head->unpacker.num_bits()) > residual_len) return io_fail(too_short());
    blocks->push_back(BlockMeta{head->line, head->unpacker, offset});
    // Offsets are summed up because widths differ per block: a block at 5 bits puts the next one
    // 320 bytes further on. The last block may be shorter, but no block follows it.
    offset += 64ULL * head->unpacker.num_bits();
  }
  return BlockwiseLinearDecoder(stats, data.slice(0, residual_len), std::move(blocks));
}

}  // namespace quarrix::columnar
