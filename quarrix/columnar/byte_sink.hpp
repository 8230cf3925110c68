#pragma once
// Where column bytes go: an in-memory vector or any writer, with byte counting that nests.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "quarrix/src/error/io_error.hpp"

namespace quarrix::columnar {

using ByteSpan = std::span<const std::uint8_t>;

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual IoStatus write_all(ByteSpan data) = 0;
  virtual IoStatus flush() { return {}; }
};

class VecSink final : public ByteSink {
 public:
  explicit VecSink(std::vector<std::uint8_t>& out) : out_(out) {}
  IoStatus write_all(ByteSpan data) override {
    out_.insert(out_.end(), data.begin(), data.end());
    return {};
  }

 private:
  std::vector<std::uint8_t>& out_;
};

// Passes every write through and counts the bytes the inner sink accepted (a failed write counts 0).
class ByteCounter final : public ByteSink {
 public:
  explicit ByteCounter(ByteSink& inner) : inner_(inner) {}
  IoStatus write_all(ByteSpan data) override {
    auto status = inner_.write_all(data);
    if (status) written_ += data.size();
    return status;
  }
  IoStatus flush() override { return inner_.flush(); }
  std::uint64_t written() const { return written_; }

 private:
  ByteSink& inner_;
  std::uint64_t written_ = 0;
};

// A sequence that can be walked more than once (serialization measures, then writes).
template <typename T>
class Iterable {
 public:
  virtual ~Iterable() = default;
  virtual void for_each(const std::function<void(T)>& visit) const = 0;
};

template <typename T>
class SpanIterable final : public Iterable<T> {
 public:
  explicit SpanIterable(std::span<const T> values) : values_(values) {}
  void for_each(const std::function<void(T)>& visit) const override {
    for (T v : values_) visit(v);
  }

 private:
  std::span<const T> values_;
};

}  // namespace quarrix::columnar
