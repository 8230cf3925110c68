#include "database/quarrix_extension/json_object_rows.hpp"

#include "duckdb/common/exception.hpp"
#include "duckdb/common/vector_operations/vector_operations.hpp"

#include "platform/json/json_value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace duckdb {

namespace {

//! A decimal number's value as digits without leading or trailing zeros and the power of ten of the
//! last digit (zero: no digits), so that two texts of one value compare equal ("1.50", "15e-1").
struct DecimalValue {
	bool negative = false;
	std::string digits;
	int64_t exponent = 0;

	bool operator==(const DecimalValue &other) const {
		return digits.empty() ? other.digits.empty()
		                      : negative == other.negative && digits == other.digits && exponent == other.exponent;
	}
};

//! `text`: a JSON number (-?digits[.digits][(e|E)[+-]digits]).
DecimalValue DecimalOf(std::string_view text) {
	DecimalValue value;
	size_t at = 0;
	if (at < text.size() && text[at] == '-') {
		value.negative = true;
		at++;
	}
	int64_t fraction_digits = 0;
	bool in_fraction = false;
	for (; at < text.size() && text[at] != 'e' && text[at] != 'E'; at++) {
		if (text[at] == '.') {
			in_fraction = true;
			continue;
		}
		value.digits += text[at];
		fraction_digits += in_fraction ? 1 : 0;
	}
	int64_t written_exponent = 0;
	if (at < text.size()) {
		at++;
		bool negative_exponent = false;
		if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
			negative_exponent = text[at] == '-';
			at++;
		}
		// beyond a double's range either way: the value reads back as zero or is refused as infinite
		constexpr int64_t kExponentBound = 1000000;
		for (; at < text.size(); at++) {
			written_exponent = std::min<int64_t>(written_exponent * 10 + (text[at] - '0'), kExponentBound);
		}
		written_exponent = negative_exponent ? -written_exponent : written_exponent;
	}
	value.exponent = written_exponent - fraction_digits;
	const auto first = value.digits.find_first_not_of('0');
	if (first == std::string::npos) {
		value.digits.clear();
		return value;
	}
	const auto last = value.digits.find_last_not_of('0');
	value.exponent += static_cast<int64_t>(value.digits.size() - 1 - last);
	value.digits = value.digits.substr(first, last - first + 1);
	return value;
}

//! What keeps a JSON number from reading back as written: the index holds integers as 64-bit
//! (signed or not) and other numbers as finite doubles, given back as the shortest text of the double.
//! Empty when it reads back with the value written.
std::string NumberProblem(const std::string &text) {
	const char *first = text.data();
	const char *last = first + text.size();
	if (text.find_first_of(".eE") == std::string::npos) {
		int64_t signed_value;
		uint64_t unsigned_value;
		auto as_signed = std::from_chars(first, last, signed_value);
		auto as_unsigned = std::from_chars(first, last, unsigned_value);
		if ((as_signed.ec == std::errc() && as_signed.ptr == last) ||
		    (as_unsigned.ec == std::errc() && as_unsigned.ptr == last)) {
			return std::string();
		}
		return "the integer " + text + " lies outside the 64-bit range an index holds exactly";
	}
	const double number = std::strtod(text.c_str(), nullptr);
	if (!std::isfinite(number)) {
		return "the number " + text + " lies outside the range of a double";
	}
	char shortest[64];
	const auto written = std::to_chars(shortest, shortest + sizeof(shortest), number);
	if (!(DecimalOf(std::string_view(shortest, written.ptr - shortest)) == DecimalOf(text))) {
		return "the number " + text + " has more digits than a double holds (it would read back as " +
		       std::string(shortest, written.ptr - shortest) + ")";
	}
	return std::string();
}

std::string ValueProblem(const plat::json::Value &value) {
	using Type = plat::json::Value::Type;
	switch (value.type) {
	case Type::Number:
		return NumberProblem(value.text);
	case Type::Object: {
		// the index keeps one member per key, the engine reads the first of repeated keys in the text
		if (const std::string *key = value.repeated_key()) {
			return "the key \"" + *key + "\" is repeated in an object";
		}
		[[fallthrough]];
	}
	case Type::Array:
		for (auto &child : value.type == Type::Array ? value.items : value.values) {
			auto problem = ValueProblem(child);
			if (!problem.empty()) {
				return problem;
			}
		}
		return std::string();
	default:
		return std::string();
	}
}

//! Why the index would not hold `text` as the object written; empty when it would.
std::string ObjectProblem(const std::string &text) {
	auto parsed = plat::json::parse(text);
	if (!parsed) {
		// the engine's JSON writes NaN and the infinities as bare words, which JSON has no form for
		return "a member is NaN or infinite, or the text is not JSON (" + parsed.error().message() + ")";
	}
	if (!parsed->is_object()) {
		return "the value is not a JSON object";
	}
	return ValueProblem(*parsed);
}

std::string Shortened(const std::string &text) {
	constexpr size_t kShown = 80;
	return text.size() <= kShown ? text : text.substr(0, kShown) + "...";
}

} // namespace

bool IsStructuredObjectType(const LogicalType &type) {
	return type.id() == LogicalTypeId::STRUCT || type.id() == LogicalTypeId::MAP;
}

void JsonObjectRowsAsText(ClientContext &context, const JsonObjectRows &rows, Vector &input, idx_t count,
                          Vector &out) {
	const bool from_structure = IsStructuredObjectType(input.GetType());
	// text is checked as written (a cast to JSON would refuse it without naming the column)
	Vector json(LogicalType::JSON(), count);
	if (from_structure) {
		VectorOperations::Cast(context, input, json, count);
	} else {
		json.Reinterpret(input);
	}
	UnifiedVectorFormat format;
	json.ToUnifiedFormat(count, format);
	auto texts = UnifiedVectorFormat::GetData<string_t>(format);
	for (idx_t row = 0; row < count; row++) {
		const auto index = format.sel->get_index(row);
		if (!format.validity.RowIsValid(index)) {
			continue;
		}
		const std::string text = texts[index].GetString();
		const auto problem = ObjectProblem(text);
		if (!problem.empty()) {
			throw InvalidInputException("%s into a quarrix index: column \"%s\", row %llu: %s: %s", rows.what,
			                            rows.column, static_cast<unsigned long long>(rows.first_row + row + 1),
			                            problem, Shortened(text));
		}
	}
	out.Reinterpret(json);
}

void WithJsonObjectsAsText(ClientContext &context, const std::string &what, const vector<string> &names,
                           const vector<bool> &object_columns, uint64_t first_row, DataChunk &input,
                           const vector<LogicalType> &out_types, DataChunk &out) {
	out.InitializeEmpty(out_types);
	for (idx_t i = 0; i < input.ColumnCount(); i++) {
		if (!object_columns[i]) {
			out.data[i].Reference(input.data[i]);
			continue;
		}
		JsonObjectRows rows {what, names[i], first_row};
		JsonObjectRowsAsText(context, rows, input.data[i], input.size(), out.data[i]);
	}
	out.SetCardinality(input.size());
}

} // namespace duckdb
