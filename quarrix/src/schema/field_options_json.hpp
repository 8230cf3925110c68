#pragma once
// The JSON form of every options record: written with a fixed key order and read with the record
// rules of the JSON reader (keys in any order, unknown keys skipped, array forms, exact messages).

#include <array>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/json/json_value.hpp"
#include "platform/json/json_writer.hpp"
#include "quarrix/src/schema/field_options.hpp"

namespace quarrix {

// JSON names, in the order of the enumerations.
inline constexpr std::array<std::string_view, 3> kRecordOptionNames = {"basic", "freq", "position"};
inline constexpr std::array<std::string_view, 4> kDatePrecisionNames = {"seconds", "milliseconds", "microseconds",
                                                                        "nanoseconds"};

std::string_view record_option_name(RecordOption record);
std::string_view date_precision_name(DatePrecision precision);

plat::json::OrderedJson text_field_indexing_to_json(const TextFieldIndexing& indexing);
plat::json::OrderedJson fast_field_text_options_to_json(const FastFieldTextOptions& fast);
plat::json::OrderedJson text_options_to_json(const TextOptions& options);
plat::json::OrderedJson numeric_options_to_json(const NumericOptions& options);
plat::json::OrderedJson date_options_to_json(const DateOptions& options);
plat::json::OrderedJson facet_options_to_json(const FacetOptions& options);
plat::json::OrderedJson bytes_options_to_json(const BytesOptions& options);
plat::json::OrderedJson json_object_options_to_json(const JsonObjectOptions& options);
plat::json::OrderedJson ip_addr_options_to_json(const IpAddrOptions& options);

plat::Result<TextFieldIndexing> read_text_field_indexing(const plat::json::Value& value);
// Absent (nullptr) reads as `IsEnabled` false.
plat::Result<FastFieldTextOptions> read_fast_field_text_options(const plat::json::Value* value);
plat::Result<TextOptions> read_text_options(const plat::json::Value& value);
plat::Result<NumericOptionsDeser> read_numeric_options(const plat::json::Value& value);
plat::Result<DateOptions> read_date_options(const plat::json::Value& value);
plat::Result<FacetOptions> read_facet_options(const plat::json::Value& value);
plat::Result<BytesOptionsDeser> read_bytes_options(const plat::json::Value& value);
plat::Result<JsonObjectOptions> read_json_object_options(const plat::json::Value& value);
plat::Result<IpAddrOptions> read_ip_addr_options(const plat::json::Value& value);

}  // namespace quarrix
