#pragma once
// The three u64 codecs (bit-packed, linear, blockwise linear): their size estimators and writers,
// the decoders of their stored form, and the choice of the cheapest codec for a column.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quarrix/bitpacker/bitpacker.hpp"
#include "quarrix/columnar/byte_sink.hpp"
#include "quarrix/columnar/column_values/column_stats.hpp"
#include "quarrix/columnar/column_values/column_values.hpp"
#include "quarrix/ownedbytes/owned_bytes.hpp"

namespace quarrix::columnar {

enum class CodecType : std::uint8_t { Bitpacked = 0, Linear = 1, BlockwiseLinear = 2 };

inline constexpr std::uint32_t kLinearBlockLen = 512;

class CodecEstimator {
 public:
  virtual ~CodecEstimator() = default;
  virtual void collect(std::uint64_t value) = 0;
  virtual void finish() = 0;
  // Byte size of statistics and codec data, or nothing when the codec cannot store these values.
  virtual std::optional<std::uint64_t> estimate(const ColumnStats& stats) const = 0;
  // Appends the statistics and the codec data (everything after the codec byte).
  virtual void serialize(const ColumnStats& stats, const Iterable<std::uint64_t>& values,
                         std::vector<std::uint8_t>& out) const = 0;
};

std::unique_ptr<CodecEstimator> make_codec_estimator(CodecType codec);

// Writes codec byte, statistics and data with the listed codec of the smallest estimate (the
// earlier one on ties); "No available applicable codec." when none applies, nothing written then.
IoStatus write_u64_column_values(const Iterable<std::uint64_t>& values, std::span<const CodecType> codecs,
                                 ByteSink& sink);

inline constexpr CodecType kNumericCodecs[] = {CodecType::Bitpacked, CodecType::BlockwiseLinear};
inline constexpr CodecType kRowIdCodecs[] = {CodecType::Bitpacked, CodecType::Linear};

// Decoders over the stored codec data; each was checked against its bytes when opened, so reads of
// rows below num_rows stay inside the data. get_range(start, out) decodes the consecutive rows from
// `start` into `out`, equal to get() row by row (rows from num_rows on are outside the contract, as
// for get()).

// Adds line.eval(start + i) to out[i] for every i. The wrapping product slope * x grows by `slope`
// per row, so it is carried along instead of multiplied out.
inline void add_line(const Line& line, std::uint32_t start, std::span<std::uint64_t> out) {
  std::uint64_t product = line.slope * std::uint64_t{start};
  for (std::uint64_t& v : out) {
    v += line.intercept + static_cast<std::uint64_t>(static_cast<std::int64_t>(product) >> 32);
    product += line.slope;
  }
}

// out[i] = min + gcd * out[i], the inverse of the statistics' normalisation.
inline void scale_values(std::uint64_t min, std::uint64_t gcd, std::span<std::uint64_t> out) {
  if (gcd == 1) {
    if (min != 0)
      for (std::uint64_t& v : out) v += min;
    return;
  }
  for (std::uint64_t& v : out) v = min + gcd * v;
}
class BitpackedDecoder {
 public:
  static IoResult<BitpackedDecoder> open(const ColumnStats& stats, OwnedBytes data);
  std::uint64_t get(std::uint32_t row) const {
    return stats_.min_value + stats_.gcd * unpacker_.get(row, data_.as_slice());
  }
  void get_range(std::uint32_t start, std::span<std::uint64_t> out) const {
    unpacker_.get_range(start, out, data_.as_slice());
    scale_values(stats_.min_value, stats_.gcd, out);
  }
  void rows_in_range(std::uint64_t low, std::uint64_t high, std::uint32_t start, std::uint32_t end,
                     std::vector<std::uint32_t>& rows) const;
  const ColumnStats& stats() const { return stats_; }

 private:
  BitpackedDecoder(ColumnStats stats, OwnedBytes data, bitpacker::BitpackedReader unpacker)
      : stats_(stats), data_(std::move(data)), unpacker_(unpacker) {}
  ColumnStats stats_;
  OwnedBytes data_;
  bitpacker::BitpackedReader unpacker_;
};

class LinearDecoder {
 public:
  static IoResult<LinearDecoder> open(const ColumnStats& stats, OwnedBytes data);
  std::uint64_t get(std::uint32_t row) const { return line_.eval(row) + unpacker_.get(row, data_.as_slice()); }
  void get_range(std::uint32_t start, std::span<std::uint64_t> out) const {
    unpacker_.get_range(start, out, data_.as_slice());
    add_line(line_, start, out);
  }
  const ColumnStats& stats() const { return stats_; }
  const Line& line() const { return line_; }

 private:
  LinearDecoder(ColumnStats stats, OwnedBytes data, Line line, bitpacker::BitpackedReader unpacker)
      : stats_(stats), data_(std::move(data)), line_(line), unpacker_(unpacker) {}
  ColumnStats stats_;
  OwnedBytes data_;
  Line line_;
  bitpacker::BitpackedReader unpacker_;
};

struct BlockMeta {
  Line line;
  bitpacker::BitpackedReader unpacker{0};
  std::uint64_t data_offset = 0;
};

class BlockwiseLinearDecoder {
 public:
  static IoResult<BlockwiseLinearDecoder> open(const ColumnStats& stats, OwnedBytes data);
  std::uint64_t get(std::uint32_t row) const {
    const std::uint32_t block = row / kLinearBlockLen;
    const std::uint32_t x = row % kLinearBlockLen;
    if (block >= blocks_->size()) throw std::out_of_range("row past the last block");
    const BlockMeta& meta = (*blocks_)[block];
    const auto bytes = data_.as_slice().subspan(meta.data_offset);
    return stats_.min_value + stats_.gcd * (meta.line.eval(x) + meta.unpacker.get(x, bytes));
  }
  void get_range(std::uint32_t start, std::span<std::uint64_t> out) const {
    std::size_t done = 0;
    while (done < out.size()) {
      const std::uint64_t row = std::uint64_t{start} + done;
      const std::uint64_t block = row / kLinearBlockLen;
      const auto x = static_cast<std::uint32_t>(row % kLinearBlockLen);
      if (block >= blocks_->size()) throw std::out_of_range("row past the last block");
      const std::size_t len = std::min<std::size_t>(out.size() - done, kLinearBlockLen - x);
      const BlockMeta& meta = (*blocks_)[block];
      const auto part = out.subspan(done, len);
      meta.unpacker.get_range(x, part, data_.as_slice().subspan(meta.data_offset));
      // min + gcd * (line(x) + residual) in one pass; the line's product grows by slope per row.
      const std::uint64_t min = stats_.min_value;
      const std::uint64_t gcd = stats_.gcd;
      const std::uint64_t slope = meta.line.slope;
      std::uint64_t product = slope * std::uint64_t{x};
      if (gcd == 1) {
        const std::uint64_t base = min + meta.line.intercept;
        for (std::uint64_t& v : part) {
          v += base + static_cast<std::uint64_t>(static_cast<std::int64_t>(product) >> 32);
          product += slope;
        }
      } else {
        for (std::uint64_t& v : part) {
          v = min + gcd * (v + meta.line.intercept + static_cast<std::uint64_t>(static_cast<std::int64_t>(product) >> 32));
          product += slope;
        }
      }
      done += len;
    }
  }
  const ColumnStats& stats() const { return stats_; }
  std::size_t num_blocks() const { return blocks_->size(); }
  const BlockMeta& block(std::size_t b) const { return (*blocks_)[b]; }

 private:
  BlockwiseLinearDecoder(ColumnStats stats, OwnedBytes data, std::shared_ptr<const std::vector<BlockMeta>> blocks)
      : stats_(stats), data_(std::move(data)), blocks_(std::move(blocks)) {}
  ColumnStats stats_;
  OwnedBytes data_;
  std::shared_ptr<const std::vector<BlockMeta>> blocks_;
};

// One reader instance per (codec, value type): the codec's decoding followed by from_u64.
template <typename T, typename Decoder>
class CodecColumn final : public ColumnValues<T> {
 public:
  explicit CodecColumn(Decoder decoder) : decoder_(std::move(decoder)) {}
  T get_val(std::uint32_t row) const override { return ValueMapping<T>::from_u64(decoder_.get(row)); }
  // Ascending rows close together (a quarter or more of the rows they span) are decoded as runs and
  // picked from there; other rows go one by one.
  void get_val_batch(std::span<const std::uint32_t> indexes, std::span<T> output) const override {
    if (indexes.size() != output.size()) throw std::logic_error("assertion failed: indexes.len() == output.len()");
    constexpr std::size_t kChunk = 1024;
    const std::uint32_t rows = num_rows();
    std::uint64_t buffer[kChunk];
    std::size_t i = 0;
    while (i < indexes.size()) {
      const std::uint32_t first = indexes[i];
      std::size_t j = i;
      while (j < indexes.size() && indexes[j] < rows && indexes[j] - first < kChunk &&
             (j == i || indexes[j] >= indexes[j - 1]))
        ++j;
      const std::size_t count = j - i;
      if (count >= 8 && count * 4 >= std::size_t{indexes[j - 1]} - first + 1) {
        const std::size_t len = indexes[j - 1] - first + 1;
        decoder_.get_range(first, std::span<std::uint64_t>(buffer, len));
        for (std::size_t k = i; k < j; ++k) output[k] = ValueMapping<T>::from_u64(buffer[indexes[k] - first]);
      } else {
        j = std::max(j, i + 1);
        for (std::size_t k = i; k < j; ++k) output[k] = ValueMapping<T>::from_u64(decoder_.get(indexes[k]));
      }
      i = j;
    }
  }
  // Rows below num_rows are decoded in bulk; any past them go row by row as get_val does.
  void get_val_span(std::uint32_t start, std::span<T> output) const override {
    const std::uint32_t rows = num_rows();
    const std::size_t bulk = start < rows ? std::min<std::size_t>(output.size(), rows - start) : 0;
    if constexpr (std::is_same_v<T, std::uint64_t>) {
      decoder_.get_range(start, output.first(bulk));
    } else {
      constexpr std::size_t kChunk = 1024;
      std::uint64_t buffer[kChunk];
      for (std::size_t done = 0; done < bulk; done += kChunk) {
        const std::size_t len = std::min(kChunk, bulk - done);
        decoder_.get_range(start + static_cast<std::uint32_t>(done), std::span<std::uint64_t>(buffer, len));
        for (std::size_t i = 0; i < len; ++i) output[done + i] = ValueMapping<T>::from_u64(buffer[i]);
      }
    }
    for (std::size_t i = bulk; i < output.size(); ++i)
      output[i] = ValueMapping<T>::from_u64(decoder_.get(start + static_cast<std::uint32_t>(i)));
  }
  void rows_in_value_range(T low, T high, std::uint32_t start, std::uint32_t end,
                           std::vector<std::uint32_t>& rows) const override {
    const std::uint64_t lo = ValueMapping<T>::to_u64(low);
    const std::uint64_t hi = ValueMapping<T>::to_u64(high);
    if (lo > hi) return;
    if constexpr (std::is_same_v<Decoder, BitpackedDecoder>) {
      decoder_.rows_in_range(lo, hi, start, end, rows);
    } else {
      // Decoded a chunk at a time in bulk, then compared: far cheaper than a decode per row.
      const std::uint32_t stop = std::min(end, num_rows());
      constexpr std::uint32_t kChunk = 512;
      std::uint64_t buffer[kChunk];
      for (std::uint32_t at = start; at < stop;) {
        const std::uint32_t len = std::min(kChunk, stop - at);
        decoder_.get_range(at, std::span<std::uint64_t>(buffer, len));
        for (std::uint32_t i = 0; i < len; ++i) {
          if (lo <= buffer[i] && buffer[i] <= hi) rows.push_back(at + i);
        }
        at += len;
      }
    }
  }
  T min_value() const override { return ValueMapping<T>::from_u64(decoder_.stats().min_value); }
  T max_value() const override { return ValueMapping<T>::from_u64(decoder_.stats().max_value); }
  std::uint32_t num_rows() const override { return decoder_.stats().num_rows; }
  const Decoder& decoder() const { return decoder_; }

 private:
  Decoder decoder_;
};

// Parses codec byte and statistics; the remaining bytes are the codec data.
struct CodecHeader {
  CodecType codec;
  ColumnStats stats;
  OwnedBytes data;
};
IoResult<CodecHeader> read_codec_header(const OwnedBytes& bytes);

template <typename T>
IoResult<ColumnValuesPtr<T>> open_column_values(const OwnedBytes& bytes) {
  auto header = read_codec_header(bytes);
  if (!header) return io_fail(header.error());
  switch (header->codec) {
    case CodecType::Bitpacked: {
      auto d = BitpackedDecoder::open(header->stats, header->data);
      if (!d) return io_fail(d.error());
      return ColumnValuesPtr<T>(std::make_shared<CodecColumn<T, BitpackedDecoder>>(std::move(*d)));
    }
    case CodecType::Linear: {
      auto d = LinearDecoder::open(header->stats, header->data);
      if (!d) return io_fail(d.error());
      return ColumnValuesPtr<T>(std::make_shared<CodecColumn<T, LinearDecoder>>(std::move(*d)));
    }
    case CodecType::BlockwiseLinear: {
      auto d = BlockwiseLinearDecoder::open(header->stats, header->data);
      if (!d) return io_fail(d.error());
      return ColumnValuesPtr<T>(std::make_shared<CodecColumn<T, BlockwiseLinearDecoder>>(std::move(*d)));
    }
  }
  return io_fail(IoError::invalid_data("Failed to read codec type"));
}

inline IoResult<ColumnValuesPtr<std::uint64_t>> open_u64_column_values(const OwnedBytes& bytes) {
  return open_column_values<std::uint64_t>(bytes);
}
inline IoResult<ColumnValuesPtr<std::uint32_t>> open_row_id_column_values(const OwnedBytes& bytes) {
  return open_column_values<std::uint32_t>(bytes);
}

}  // namespace quarrix::columnar
