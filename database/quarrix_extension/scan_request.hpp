// The scan request the extension sends the index client: the table filters DuckDB pushed into a
// scan, the entries recognised among the remaining WHERE expressions (LIKE, contains, prefix and
// comparisons through the JSON extract functions), an optional limit and the count-only flag. Each
// entry only narrows what the index returns: DuckDB still evaluates every predicate, so an entry is
// left out whenever it could drop a row the predicate keeps.
#pragma once

#include "database/quarrix_extension/json_text.hpp"

#include "duckdb/common/column_index.hpp"
#include "duckdb/common/types/value.hpp"
#include "duckdb/planner/expression.hpp"
#include "duckdb/planner/table_filter.hpp"

#include <string>
#include <vector>

namespace duckdb {

class LogicalGet;
class BoundComparisonExpression;
class ClientContext;
struct FunctionData;

//! A value as JSON: null, booleans, integers, timestamps as epoch nanoseconds, floats as the shortest
//! text that reads back to the same double, else the value's text quoted. Only meaningful for values
//! where `ValueHasJson` holds.
std::string ValueToJson(const Value &value);
//! Whether an entry may carry the value. False for NULL (no row compares true with it), NaN and the
//! infinities (JSON has no such numbers), timestamps outside the nanosecond range and BLOBs (the
//! client filters no byte field): the entry that would carry such a value is not written at all, and
//! neither is an alternatives or set entry holding one, since leaving the value out would narrow it.
bool ValueHasJson(const Value &value);

//! The columns of the scan a complex filter refers to: a column reference whose binding names this
//! scan is resolved to the index column it reads, whatever alias it carries.
struct ScanColumns {
	idx_t table_index;
	const vector<ColumnIndex> &column_ids;
	const vector<string> &names;
};

std::string BuildSearchRequest(optional_ptr<TableFilterSet> filters, const vector<ColumnIndex> &column_ids,
                               const vector<string> &names, const vector<string> &pushed_filters, int64_t limit,
                               bool count_only);
void TableFilterToJson(const TableFilter &filter, const std::string &field, vector<string> &entries);
//! Without `columns` a column reference is named by its own name (`GetName`).
void ComparisonToJson(const BoundComparisonExpression &comparison, vector<string> &entries,
                      const ScanColumns *columns = nullptr);
void BuildLikeFilter(const std::string &field, const std::string &pattern, vector<string> &entries,
                     const std::string &json_path);
bool MatchJsonExtractString(const Expression &expression, std::string &field, std::string &json_path,
                            const ScanColumns *columns = nullptr);
//! The recursive part of the match; `outer_returns_json` is set when the outermost call is one that
//! returns JSON text (json_extract, ->) rather than the unquoted string. Casts are looked through only
//! from text to text.
bool MatchJsonExtractStringCall(const Expression &expression, std::string &field, vector<string> &segments,
                                bool &outer_returns_json, const ScanColumns *columns = nullptr);
void ParseJsonPathArgument(const std::string &text, vector<string> &segments);
//! Whether the path names object keys only, so that its segments select exactly what DuckDB's JSON
//! functions select: "$" followed by one or more ".key" (unquoted, no wildcard, index or recursion),
//! or a bare key without dots or quotes. Any other path gives no entry.
bool JsonPathIsPlainKeys(const std::string &text);
std::string BuildJsonPathFilter(const vector<string> &segments);

//! The complex-filter push-down callback: fills the bind data's pushed entries and leaves every
//! expression in place.
void QuarrixPushdownComplexFilter(ClientContext &context, LogicalGet &get, FunctionData *bind_data,
                                  vector<unique_ptr<Expression>> &expressions);

} // namespace duckdb
