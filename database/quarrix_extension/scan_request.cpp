/*
 * Turns DuckDB filters into the JSON text of a search request. QuarrixPushdownComplexFilter walks
 * the WHERE expressions and stores finished entries in the bind data; BuildSearchRequest makes
 * further entries from the table filters and joins them with the finished ones it is handed. Both
 * routes use ValueHasJson as the gate and ValueToJson as the writer, so a type changed in one must
 * be changed in the other. A predicate without an entry form appends nothing and raises no error.
 * Paths into JSON columns are collected as segments, innermost call first, and attached to an
 * entry as a ready-made suffix.
 */
#include "database/quarrix_extension/scan_request.hpp"

#include "database/quarrix_extension/index_scan.hpp"

#include "duckdb/common/types/timestamp.hpp"
#include "duckdb/planner/expression/bound_cast_expression.hpp"
#include "duckdb/planner/expression/bound_columnref_expression.hpp"
#include "duckdb/planner/expression/bound_comparison_expression.hpp"
#include "duckdb/planner/expression/bound_constant_expression.hpp"
#include "duckdb/planner/expression/bound_function_expression.hpp"
#include "duckdb/planner/filter/conjunction_filter.hpp"
#include "duckdb/planner/filter/constant_filter.hpp"
#include "duckdb/planner/filter/in_filter.hpp"
#include "duckdb/planner/filter/optional_filter.hpp"
#include "duckdb/planner/operator/logical_get.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace duckdb {

namespace {

// Epoch nanoseconds of a timestamp value of any unit; false outside the 64-bit nanosecond range and
// for the infinities.
bool TimestampNanos(const Value &value, int64_t &nanos) {
	// The units all store a 64-bit count, so the raw number is read once and only the scale
	// differs. TIMESTAMP_NS takes the default case with scale 1. A TIMESTAMP_MS of 1500 gives 1500
	// * 1000000 = 1500000000.
	const auto raw = value.GetValueUnsafe<int64_t>();
	int64_t scale = 1;
	switch (value.type().id()) {
	case LogicalTypeId::TIMESTAMP_SEC:
		scale = Interval::NANOS_PER_SEC;
		break;
	case LogicalTypeId::TIMESTAMP_MS:
		scale = Interval::NANOS_PER_MSEC;
		break;
	case LogicalTypeId::TIMESTAMP:
		scale = Interval::NANOS_PER_MICRO;
		break;
	default:
		break;
	}
	// Must come before the multiplication: with scale 1 the infinity markers would not overflow
	// and would pass as ordinary times.
	if (raw == NumericLimits<int64_t>::Maximum() || raw == -NumericLimits<int64_t>::Maximum()) {
		return false; // infinity, -infinity
	}
	// The builtin returns true on overflow and still writes the wrapped product, so nanos may be
	// used only when this function returns true.
	return !__builtin_mul_overflow(raw, scale, &nanos);
}

// Without a format argument to_chars writes the fewest digits that read back to the same double,
// at most about 24 characters, so the buffer has room. The value must be finite, since "inf" and
// "nan" are not JSON; ValueToJson checks that first.
std::string ShortestDouble(double value) {
	char buffer[64];
	auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
	return std::string(buffer, result.ptr);
}

// Null marks a comparison with no entry form, such as IS DISTINCT FROM. Callers must test for it
// before building an entry.
const char *ComparisonWord(ExpressionType type) {
	switch (type) {
	case ExpressionType::COMPARE_EQUAL:
		return "equal";
	case ExpressionType::COMPARE_NOTEQUAL:
		return "not_equal";
	case ExpressionType::COMPARE_LESSTHAN:
		return "less_than";
	case ExpressionType::COMPARE_GREATERTHAN:
		return "greater_than";
	case ExpressionType::COMPARE_LESSTHANOREQUALTO:
		return "less_than_or_equal";
	case ExpressionType::COMPARE_GREATERTHANOREQUALTO:
		return "greater_than_or_equal";
	default:
		return nullptr;
	}
}

// Gives the operator that holds after the two sides are swapped: 5 < x becomes x > 5. Equality and
// inequality read the same both ways and come back unchanged.
ExpressionType Mirrored(ExpressionType type) {
	switch (type) {
	case ExpressionType::COMPARE_LESSTHAN:
		return ExpressionType::COMPARE_GREATERTHAN;
	case ExpressionType::COMPARE_GREATERTHAN:
		return ExpressionType::COMPARE_LESSTHAN;
	case ExpressionType::COMPARE_LESSTHANOREQUALTO:
		return ExpressionType::COMPARE_GREATERTHANOREQUALTO;
	case ExpressionType::COMPARE_GREATERTHANOREQUALTO:
		return ExpressionType::COMPARE_LESSTHANOREQUALTO;
	default:
		return type;
	}
}

// json_path is either empty or starts with its own comma, as BuildJsonPathFilter writes it, so it
// is appended without a separator. The value should have passed ValueHasJson, otherwise it could
// be written as null.
std::string ComparisonEntry(const std::string &field, const char *word, const Value &value,
                            const std::string &json_path) {
	return "{\"field\":\"" + JsonEscape(field) + "\",\"type\":\"" + word + "\",\"value\":" + ValueToJson(value) +
	       json_path + "}";
}

// Unlike ComparisonEntry, the value is written as a JSON string whatever it looks like, so the
// text 5 becomes "5".
std::string WordEntry(const std::string &field, const char *type, const std::string &text,
                      const std::string &json_path) {
	return "{\"field\":\"" + JsonEscape(field) + "\",\"type\":\"" + type + "\",\"value\":\"" + JsonEscape(text) +
	       "\"" + json_path + "}";
}

// The parts must already be valid JSON, as nothing is escaped here. It serves whole entries, the
// alternatives of an OR and the values of an IN alike; an empty list gives an empty string.
std::string JoinEntries(const vector<string> &entries) {
	std::string out;
	for (idx_t i = 0; i < entries.size(); i++) {
		if (i > 0) {
			out += ",";
		}
		out += entries[i];
	}
	return out;
}

// The name of the index column a column reference reads. With the scan's columns, only references
// bound to that scan are named, by the column they are bound to; without, by their own name.
bool ColumnName(const BoundColumnRefExpression &column, std::string &field, const ScanColumns *columns) {
	if (!columns) {
		field = column.GetName();
		return !field.empty();
	}
	// A depth other than 0 is a reference to an outer query, whose value is not a column of this
	// scan.
	if (column.depth != 0 || column.binding.table_index != columns->table_index ||
	    column.binding.column_index >= columns->column_ids.size()) {
		return false;
	}
	// The binding holds a position among the scanned columns, not in the table, so two lookups are
	// needed: with column ids {3, 0}, position 0 leads to names[3].
	auto &id = columns->column_ids[column.binding.column_index];
	// The row id has no name in the index, and the size check keeps other ids beyond the named
	// columns from reading past the end.
	if (id.IsRowIdColumn() || id.GetPrimaryIndex() >= columns->names.size()) {
		return false;
	}
	field = columns->names[id.GetPrimaryIndex()];
	return !field.empty();
}

// Accepts the function and operator spellings of both extract forms. returns_json is left
// untouched when the name is neither.
bool IsJsonExtractName(const std::string &name, bool &returns_json) {
	if (name == "json_extract_string" || name == "->>") {
		returns_json = false;
		return true;
	}
	if (name == "json_extract" || name == "->") {
		returns_json = true;
		return true;
	}
	return false;
}

// NULL is refused because callers take the constant with ToString, which would turn a NULL into
// ordinary text.
bool IsVarcharConstant(const Expression &expression) {
	if (expression.GetExpressionClass() != ExpressionClass::BOUND_CONSTANT) {
		return false;
	}
	auto &value = expression.Cast<BoundConstantExpression>().value;
	return !value.IsNull() && value.type().id() == LogicalTypeId::VARCHAR;
}

} // namespace

bool ValueHasJson(const Value &value) {
	if (value.IsNull()) {
		return false;
	}
	switch (value.type().id()) {
	case LogicalTypeId::FLOAT:
		return std::isfinite(value.GetValue<float>());
	case LogicalTypeId::DOUBLE:
		return std::isfinite(value.GetValue<double>());
	case LogicalTypeId::TIMESTAMP_SEC:
	case LogicalTypeId::TIMESTAMP_MS:
	case LogicalTypeId::TIMESTAMP:
	case LogicalTypeId::TIMESTAMP_NS: {
		// Only whether the conversion succeeds matters here; the number is computed again when
		// ValueToJson writes it.
		int64_t nanos;
		return TimestampNanos(value, nanos);
	}
	case LogicalTypeId::BLOB:
		return false;
	// Types not listed, such as dates and decimals, are accepted because ValueToJson writes them
	// as quoted text.
	default:
		return true;
	}
}

std::string ValueToJson(const Value &value) {
	if (value.IsNull()) {
		return "null";
	}
	switch (value.type().id()) {
	case LogicalTypeId::BOOLEAN:
		return BooleanValue::Get(value) ? "true" : "false";
	case LogicalTypeId::TINYINT:
	case LogicalTypeId::SMALLINT:
	case LogicalTypeId::INTEGER:
	case LogicalTypeId::BIGINT:
	case LogicalTypeId::UTINYINT:
	case LogicalTypeId::USMALLINT:
	case LogicalTypeId::UINTEGER:
	case LogicalTypeId::UBIGINT:
		// Digits are written directly and not through a double, so a UBIGINT such as
		// 18446744073709551615 keeps its exact value.
		return value.ToString();
	case LogicalTypeId::TIMESTAMP_SEC:
	case LogicalTypeId::TIMESTAMP_MS:
	case LogicalTypeId::TIMESTAMP:
	case LogicalTypeId::TIMESTAMP_NS: {
		int64_t nanos;
		if (!TimestampNanos(value, nanos)) {
			return "null"; // not carried: ValueHasJson is false
		}
		return std::to_string(nanos);
	}
	case LogicalTypeId::FLOAT:
	case LogicalTypeId::DOUBLE: {
		// a FLOAT as the double it widens to, which is what the index holds
		const double number = value.type().id() == LogicalTypeId::FLOAT ? double(value.GetValue<float>())
		                                                                 : value.GetValue<double>();
		if (!std::isfinite(number)) {
			return "null"; // not carried: ValueHasJson is false
		}
		// A FLOAT 0.1 is written as 0.10000000149011612, a DOUBLE 0.1 as 0.1.
		return ShortestDouble(number);
	}
	default:
		return JsonString(value.ToString());
	}
}

// Entries from table filters come first, then the pushed ones. One filter x = 5 with limit 10
// gives {"filters":[{"field":"x","type":"equal","value":5}],"limit":10}; with no filters the array
// is present but empty.
std::string BuildSearchRequest(optional_ptr<TableFilterSet> filters, const vector<ColumnIndex> &column_ids,
                               const vector<string> &names, const vector<string> &pushed_filters, int64_t limit,
                               bool count_only) {
	vector<string> entries;
	if (filters) {
		// the set is ordered by its key, a position in the scan's column ids
		for (auto &entry : filters->filters) {
			// A filter that cannot be tied to a named column is skipped, which leaves the request
			// wider and not wrong.
			if (entry.first >= column_ids.size() || !entry.second) {
				continue;
			}
			auto &column = column_ids[entry.first];
			if (column.IsRowIdColumn() || column.GetPrimaryIndex() >= names.size()) {
				continue;
			}
			TableFilterToJson(*entry.second, names[column.GetPrimaryIndex()], entries);
		}
	}
	// These are complete JSON objects already, so they are copied as they stand.
	for (auto &text : pushed_filters) {
		entries.push_back(text);
	}
	std::string out = "{\"filters\":[" + JoinEntries(entries) + "]";
	// Only -1 means no limit. Any other value is written as unsigned, and 0 is sent as "limit":0.
	if (limit != -1) {
		out += ",\"limit\":" + std::to_string(static_cast<uint64_t>(limit));
	}
	if (count_only) {
		out += ",\"count_only\":true";
	}
	out += "}";
	return out;
}

// Appends zero, one or several entries for one column and calls itself for nested filters. Callers
// cannot assume that an entry was added: the OR case depends on counting what each child produced.
void TableFilterToJson(const TableFilter &filter, const std::string &field, vector<string> &entries) {
	switch (filter.filter_type) {
	case TableFilterType::CONSTANT_COMPARISON: {
		auto &constant = filter.Cast<ConstantFilter>();
		auto word = ComparisonWord(constant.comparison_type);
		if (word && ValueHasJson(constant.constant)) {
			entries.push_back(ComparisonEntry(field, word, constant.constant, std::string()));
		}
		return;
	}
	case TableFilterType::IS_NULL:
		entries.push_back("{\"field\":\"" + JsonEscape(field) + "\",\"type\":\"is_null\"}");
		return;
	case TableFilterType::IS_NOT_NULL:
		entries.push_back("{\"field\":\"" + JsonEscape(field) + "\",\"type\":\"exists\"}");
		return;
	case TableFilterType::CONJUNCTION_OR: {
		// Each alternative must be exactly one entry: one that yields none (or several, from an AND
		// child) cannot be written without narrowing the alternatives, so the OR yields nothing then.
		// An AND child that yields a single entry is fine: that entry holds every row of the AND.
		auto &disjunction = filter.Cast<ConjunctionOrFilter>();
		vector<string> alternatives;
		for (auto &child : disjunction.child_filters) {
			// Each child writes to a list of its own, so its entries can be counted and nothing
			// reaches the caller's list if the OR is given up halfway.
			vector<string> child_entries;
			if (child) {
				TableFilterToJson(*child, field, child_entries);
			}
			// For x = 1 OR (x > 5 AND x < 9) the second child yields two entries, so no entry is
			// written. For x = 1 OR x IS NULL each child yields one and the OR is kept.
			if (child_entries.size() != 1) {
				return;
			}
			alternatives.push_back(std::move(child_entries[0]));
		}
		if (alternatives.empty()) {
			return;
		}
		entries.push_back("{\"field\":\"" + JsonEscape(field) + "\",\"type\":\"or\",\"filters\":[" +
		                  JoinEntries(alternatives) + "]}");
		return;
	}
	case TableFilterType::CONJUNCTION_AND: {
		auto &conjunction = filter.Cast<ConjunctionAndFilter>();
		// Children go straight into the caller's list. One that yields nothing can be dropped,
		// since the remaining conditions still admit every row of the AND.
		for (auto &child : conjunction.child_filters) {
			if (child) {
				TableFilterToJson(*child, field, entries);
			}
		}
		return;
	}
	case TableFilterType::OPTIONAL_FILTER: {
		// DuckDB treats an optional filter as a hint that a scan may apply or ignore, so its child
		// is translated like any other filter.
		auto &optional = filter.Cast<OptionalFilter>();
		if (optional.child_filter) {
			TableFilterToJson(*optional.child_filter, field, entries);
		}
		return;
	}
	case TableFilterType::IN_FILTER: {
		auto &in = filter.Cast<InFilter>();
		vector<string> values;
		// A NULL in the set also ends the attempt, because ValueHasJson is false for it. Values
		// are gathered first so that an early return leaves entries unchanged.
		for (auto &value : in.values) {
			if (!ValueHasJson(value)) {
				return; // the set without it would be narrower
			}
			values.push_back(ValueToJson(value));
		}
		entries.push_back("{\"field\":\"" + JsonEscape(field) + "\",\"type\":\"in\",\"values\":[" +
		                  JoinEntries(values) + "]}");
		return;
	}
	default:
		// struct extracts, dynamic and expression filters: nothing the request can say
		return;
	}
}

// Appends to segments without clearing it, which lets nested extract calls build one path. "$.a.b"
// adds a and b; one pair of single quotes around the rest is removed, and empty pieces between
// dots are dropped. MatchJsonExtractStringCall runs JsonPathIsPlainKeys first, so paths with
// quotes or doubled dots do not get here from it.
void ParseJsonPathArgument(const std::string &text, vector<string> &segments) {
	std::string rest = text;
	if (rest.size() > 1 && rest.compare(0, 2, "$.") == 0) {
		rest = rest.substr(2);
	}
	if (rest.size() > 1 && rest.front() == '\'' && rest.back() == '\'') {
		rest = rest.substr(1, rest.size() - 2);
	}
	idx_t start = 0;
	// The last piece sets start to size + 1, which ends the loop. A start equal to the size, after
	// a trailing dot or for empty text, finds an empty piece and adds nothing.
	while (start <= rest.size()) {
		auto dot = rest.find('.', start);
		if (dot == std::string::npos) {
			dot = rest.size();
		}
		if (dot > start) {
			segments.push_back(rest.substr(start, dot - start));
		}
		start = dot + 1;
	}
}

bool JsonPathIsPlainKeys(const std::string &text) {
	// The dot matters for bare keys: DuckDB takes "a.b" as a single key, while
	// ParseJsonPathArgument would split it in two.
	auto plain_key = [](const std::string &key) {
		return !key.empty() && key.find_first_of(".[]\"'*") == std::string::npos;
	};
	if (text.empty()) {
		return false;
	}
	if (text[0] == '/') {
		return false; // a JSON pointer
	}
	if (text[0] != '$') {
		// DuckDB reads a bare text as one quoted key
		return plain_key(text);
	}
	if (text.size() < 3 || text[1] != '.') {
		return false; // "$" alone is the whole document; "$[" an array
	}
	idx_t start = 2;
	// Every piece between dots must be a plain key, so "$.a.b" passes, while "$..a" and "$.a."
	// fail on an empty key.
	while (true) {
		auto dot = text.find('.', start);
		auto key = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
		if (!plain_key(key)) {
			return false;
		}
		if (dot == std::string::npos) {
			return true;
		}
		start = dot + 1;
	}
}

// The leading comma lets callers place the result directly after an entry's value: segments a and
// b give ,"json_path":["a","b"]. No segments give an empty string, so a plain column's entry has
// no json_path.
std::string BuildJsonPathFilter(const vector<string> &segments) {
	if (segments.empty()) {
		return std::string();
	}
	std::string out = ",\"json_path\":[";
	for (idx_t i = 0; i < segments.size(); i++) {
		if (i > 0) {
			out += ",";
		}
		out += JsonString(segments[i]);
	}
	out += "]";
	return out;
}

// Casts are peeled off in the loop, while each extract call recurses into its first argument until
// a column is reached. On false, segments is as it was, because paths are appended only after the
// inner match has succeeded; field may have been overwritten.
bool MatchJsonExtractStringCall(const Expression &expression, std::string &field, vector<string> &segments,
                                bool &outer_returns_json, const ScanColumns *columns) {
	const Expression *current = &expression;
	while (true) {
		switch (current->GetExpressionClass()) {
		case ExpressionClass::BOUND_COLUMN_REF:
			// A bare column is a match that adds no segments. Callers that need a JSON path must
			// check for that themselves.
			outer_returns_json = false;
			return ColumnName(current->Cast<BoundColumnRefExpression>(), field, columns);
		case ExpressionClass::BOUND_CAST: {
			// Only a cast between texts keeps the value: any other compares something the index does not
			// hold (a date parsed from '2020-1-1' equals one from '2020-01-01', a number from ' 5' equals 5).
			auto &cast = current->Cast<BoundCastExpression>();
			if (cast.return_type.id() != LogicalTypeId::VARCHAR ||
			    cast.child->return_type.id() != LogicalTypeId::VARCHAR) {
				return false;
			}
			// The loop goes on with the child, so the flag from an extract call below the cast
			// still reaches the caller.
			current = cast.child.get();
			continue;
		}
		case ExpressionClass::BOUND_FUNCTION: {
			auto &call = current->Cast<BoundFunctionExpression>();
			bool returns_json = false;
			// The child count is tested before the second child is read. A path that is not
			// constant text, such as an array index or another column, has no fixed keys to send.
			if (!IsJsonExtractName(call.function.name, returns_json) || call.children.size() < 2 ||
			    !IsVarcharConstant(*call.children[1])) {
				return false;
			}
			auto path = call.children[1]->Cast<BoundConstantExpression>().value.ToString();
			if (!JsonPathIsPlainKeys(path)) {
				return false;
			}
			// The inner flag is discarded, as only the outermost call decides what the whole
			// expression returns: in (c->'$.a')->>'$.b' the result is plain text although the
			// inner call returns JSON.
			bool inner_returns_json = false;
			if (!MatchJsonExtractStringCall(*call.children[0], field, segments, inner_returns_json, columns)) {
				return false;
			}
			// The inner call has already added its keys, so appending now keeps the order from the
			// document root: the example above gives a, then b.
			ParseJsonPathArgument(path, segments);
			outer_returns_json = returns_json;
			return true;
		}
		default:
			return false;
		}
	}
}

bool MatchJsonExtractString(const Expression &expression, std::string &field, std::string &json_path,
                            const ScanColumns *columns) {
	vector<string> segments;
	bool returns_json = false;
	// Cleared before matching, so a failed match does not leave a path from an earlier call.
	json_path.clear();
	if (!MatchJsonExtractStringCall(expression, field, segments, returns_json, columns)) {
		return false;
	}
	json_path = BuildJsonPathFilter(segments);
	return true;
}

void ComparisonToJson(const BoundComparisonExpression &comparison, vector<string> &entries,
                      const ScanColumns *columns) {
	// Only comparisons through a JSON function that yields the unquoted string: json_extract and ->
	// yield JSON text, whose quotes no indexed term holds. Plain columns arrive as table filters.
	auto match = [&](const Expression &side, std::string &field, std::string &json_path) {
		vector<string> segments;
		bool returns_json = false;
		// Without segments the side is a plain column, which this function leaves alone.
		if (!MatchJsonExtractStringCall(side, field, segments, returns_json, columns) || segments.empty() ||
		    returns_json) {
			return false;
		}
		json_path = BuildJsonPathFilter(segments);
		return true;
	};
	std::string field;
	std::string json_path;
	const Value *constant = nullptr;
	auto type = comparison.GetExpressionType();
	// The constant is looked for on the right first, then on the left. With two constants or two
	// columns neither branch applies and no entry is written.
	if (comparison.right->GetExpressionClass() == ExpressionClass::BOUND_CONSTANT &&
	    match(*comparison.left, field, json_path)) {
		constant = &comparison.right->Cast<BoundConstantExpression>().value;
	} else if (comparison.left->GetExpressionClass() == ExpressionClass::BOUND_CONSTANT &&
	           match(*comparison.right, field, json_path)) {
		constant = &comparison.left->Cast<BoundConstantExpression>().value;
		// The entry always reads field first, so '5' < (c->>'$.n') is written as greater_than.
		type = Mirrored(type);
	} else {
		return;
	}
	auto word = ComparisonWord(type);
	// A NULL constant stops here too, through ValueHasJson.
	if (field.empty() || !word || !ValueHasJson(*constant)) {
		return;
	}
	entries.push_back(ComparisonEntry(field, word, *constant, json_path));
}

// Handles three shapes: 'abc%' becomes like_prefix, '%abc%' like_term and '%red%car%'
// like_all_terms with the value "red car". Patterns such as 'abc', '%abc' and 'a%b%' give no
// entry.
void BuildLikeFilter(const std::string &field, const std::string &pattern, vector<string> &entries,
                     const std::string &json_path) {
	// Words keep their case: whether a field matches them case-sensitively is the client's to decide.
	if (pattern.empty() || pattern.find('_') != std::string::npos) {
		return;
	}
	if (pattern.front() == '%') {
		// Shorter patterns are just wildcards and hold no text to search for.
		if (pattern.size() < 3 || pattern.back() != '%') {
			return;
		}
		vector<string> pieces;
		std::string piece;
		// The first and last characters are known to be '%', so only what lies between them is
		// split. Neighbouring wildcards produce no empty pieces.
		for (idx_t i = 1; i + 1 < pattern.size(); i++) {
			if (pattern[i] == '%') {
				if (!piece.empty()) {
					pieces.push_back(std::move(piece));
				}
				// A moved-from string has an unspecified value, so it is emptied before the next
				// piece is collected.
				piece.clear();
			} else {
				piece += pattern[i];
			}
		}
		// The closing '%' lies outside the loop, so the last piece is stored here. A pattern of
		// nothing but wildcards leaves no pieces and writes no entry.
		if (!piece.empty()) {
			pieces.push_back(std::move(piece));
		}
		if (pieces.size() == 1) {
			entries.push_back(WordEntry(field, "like_term", pieces[0], json_path));
		} else if (pieces.size() > 1) {
			std::string joined;
			for (idx_t i = 0; i < pieces.size(); i++) {
				joined += (i > 0 ? " " : "") + pieces[i];
			}
			entries.push_back(WordEntry(field, "like_all_terms", joined, json_path));
		}
		return;
	}
	if (pattern.back() != '%') {
		return;
	}
	// Never empty: the pattern ends with '%' but does not begin with it, so at least one character
	// remains.
	auto prefix = pattern.substr(0, pattern.size() - 1);
	if (prefix.find('%') != std::string::npos) {
		return;
	}
	entries.push_back(WordEntry(field, "like_prefix", prefix, json_path));
}

void QuarrixPushdownComplexFilter(ClientContext &, LogicalGet &get, FunctionData *bind_data,
                                  vector<unique_ptr<Expression>> &expressions) {
	if (!bind_data) {
		return;
	}
	auto &bind = bind_data->Cast<QuarrixBindData>();
	// Starting from an empty list keeps a repeated call from adding the same entries twice.
	bind.pushed_filters.clear();
	// Holds references to the scan's column ids and the bind data's names, so it must not outlive
	// this call.
	ScanColumns columns {get.table_index, get.GetColumnIds(), bind.names};
	for (auto &expression : expressions) {
		if (!expression) {
			continue;
		}
		switch (expression->GetExpressionClass()) {
		case ExpressionClass::BOUND_COMPARISON:
			ComparisonToJson(expression->Cast<BoundComparisonExpression>(), bind.pushed_filters, &columns);
			break;
		case ExpressionClass::BOUND_FUNCTION: {
			auto &call = expression->Cast<BoundFunctionExpression>();
			// The type check on the first argument matters because DuckDB's contains also works on
			// lists. The second must be constant text, as an entry carries one fixed value.
			if (call.children.size() < 2 || !IsVarcharConstant(*call.children[1]) ||
			    call.children[0]->return_type.id() != LogicalTypeId::VARCHAR) {
				break;
			}
			std::string field;
			std::string json_path;
			// Plain text columns pass as well, with an empty json_path.
			if (!MatchJsonExtractString(*call.children[0], field, json_path, &columns)) {
				break;
			}
			auto text = call.children[1]->Cast<BoundConstantExpression>().value.ToString();
			auto &name = call.function.name;
			// "~~" is DuckDB's function name for LIKE. NOT LIKE and ILIKE have names of their own
			// and produce no entry.
			if (name == "~~") {
				BuildLikeFilter(field, text, bind.pushed_filters, json_path);
			} else if (name == "contains" && !text.empty()) {
				// The text is taken literally, so a '%' in it is an ordinary character and
				// BuildLikeFilter is bypassed. Empty text is excluded because it would match every
				// non-null value and narrow nothing.
				bind.pushed_filters.push_back(WordEntry(field, "like_term", text, json_path));
			} else if (name == "prefix" && !text.empty()) {
				bind.pushed_filters.push_back(WordEntry(field, "like_prefix", text, json_path));
			}
			// suffix: no entry form says "ends with"
			break;
		}
		default:
			// Other expression classes, such as an OR of several LIKE calls, add no entry.
			break;
		}
	}
	// every expression stays in the plan: DuckDB evaluates it again after the scan
}

} // namespace duckdb
