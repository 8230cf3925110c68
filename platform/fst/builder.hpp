#pragma once
// Building a map or a set from keys given in strictly ascending byte order. The builder writes the
// map's bytes into a byte sink as it goes: the 16-byte header when it is created, frozen nodes while
// keys are inserted, the last nodes and the 16-byte footer on `finish`.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"

namespace plat::fst {

// Where the builder writes the map's bytes. An error a sink returns is handed back by the builder
// call that wrote, unchanged.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Status write(std::span<const uint8_t> bytes) = 0;
};

// Appends to a byte vector owned by the caller; never fails.
class VectorSink final : public ByteSink {
 public:
  explicit VectorSink(std::vector<uint8_t>& out) : out_(&out) {}
  Status write(std::span<const uint8_t> bytes) override;

 private:
  std::vector<uint8_t>* out_;
};

// Hands every write to a function (for an output writer of another layer).
class CallbackSink final : public ByteSink {
 public:
  explicit CallbackSink(std::function<Status(std::span<const uint8_t>)> write) : write_(std::move(write)) {}
  Status write(std::span<const uint8_t> bytes) override { return write_(bytes); }

 private:
  std::function<Status(std::span<const uint8_t>)> write_;
};

struct BuilderOptions {
  // Number of frozen nodes remembered for sharing identical suffixes (0: no sharing). More slots
  // give smaller maps for more memory; the map reads the same either way.
  size_t registry_slots = size_t{1} << 18;
};

// Keys in strictly ascending byte order with u64 values. A repeated key, a key smaller than the
// previous one or a key longer than `kMaxKeyLength` (map.hpp) is refused with an
// `ErrorKind::InvalidInput` error and leaves the builder as it was; a sink error (any other kind)
// leaves it unusable. The sink must outlive the builder.
class MapBuilder {
 public:
  // Writes the header (format version 2, map type 0) to the sink.
  static Result<MapBuilder> create(ByteSink& sink, BuilderOptions options = {});

  MapBuilder(MapBuilder&&) noexcept;
  MapBuilder& operator=(MapBuilder&&) noexcept;
  ~MapBuilder();

  Status insert(std::span<const uint8_t> key, uint64_t value);
  Status insert(std::string_view key, uint64_t value);

  // Writes the remaining nodes and the footer (key count, root address). No insert after it.
  Status finish();

  // Keys inserted so far.
  uint64_t len() const;
  // Bytes handed to the sink so far (after `finish`: the map's whole size).
  uint64_t bytes_written() const;

 private:
  class Impl;
  explicit MapBuilder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A set is a map whose value of each key is its rank (0, 1, 2, ... in insertion order), so that an
// opened set answers ranks; its bytes open as a map as well.
class SetBuilder {
 public:
  static Result<SetBuilder> create(ByteSink& sink, BuilderOptions options = {});

  Status insert(std::span<const uint8_t> key);
  Status insert(std::string_view key);
  Status finish();
  uint64_t len() const;
  uint64_t bytes_written() const;

 private:
  explicit SetBuilder(MapBuilder map) : map_(std::move(map)) {}
  MapBuilder map_;
};

}  // namespace plat::fst
