#pragma once
// The scan request that the database extension sends with a scan: a JSON document with the pushed-down
// filters, an optional row limit and an optional count-only flag, as an object of those keys (others
// ignored) or as an array of the values in that order. The filter entries themselves are read by the
// entry reader the caller gives.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/json/json_value.hpp"
#include "quarrix/src/error/quarrix_error.hpp"

namespace quarrix::client {

struct ScanRequestHeader {
  std::optional<std::uint64_t> limit;
  std::optional<bool> count_only;
};

// Reads one filter entry; its refusal (a JSON record error with its position) refuses the request.
using FilterEntryVisitor = std::function<plat::Status(const plat::json::Value&)>;

// Reads the request text, calling `visit_entry` for each filter entry in order. Every refusal is
// InvalidArgument "invalid filter JSON: {}" around the JSON reader's text, which ends with " at line
// {} column {}".
Result<ScanRequestHeader> read_scan_request(std::string_view text, const FilterEntryVisitor& visit_entry);

template <typename Entry>
struct FilterDescriptorOf {
  std::vector<Entry> filters;
  std::optional<std::uint64_t> limit;
  std::optional<bool> count_only;
};

// The request with its entries decoded by `read_entry` (plat::Result<Entry>(const plat::json::Value&)).
template <typename Entry, typename ReadEntry>
Result<FilterDescriptorOf<Entry>> parse_filter_descriptor_with(std::string_view text, ReadEntry&& read_entry) {
  FilterDescriptorOf<Entry> out;
  auto header = read_scan_request(text, [&](const plat::json::Value& value) -> plat::Status {
    auto entry = read_entry(value);
    if (!entry) return plat::fail(std::move(entry.error()));
    out.filters.push_back(std::move(*entry));
    return {};
  });
  if (!header) return fail(std::move(header.error()));
  out.limit = header->limit;
  out.count_only = header->count_only;
  return out;
}

}  // namespace quarrix::client
