// The scan request the extension sends the index client: the table filters DuckDB pushed into a
// scan, the entries recognised among the remaining WHERE expressions (LIKE, contains, prefix and
// comparisons through the JSON extract functions), an optional limit and the count-only flag. Each
// entry only narrows what the index returns: DuckDB still evaluates every predicate.
#pragma once

#include "database/quarrix_extension/json_text.hpp"

#include "duckdb/common/types/value.hpp"
#include "duckdb/planner/expression.hpp"
#include "duckdb/planner/table_filter.hpp"

#include <string>
#include <vector>

namespace duckdb {

class LogicalGet;
class BoundComparisonExpression;
struct FunctionData;

//! A value as JSON: null, booleans, integers, timestamps as epoch nanoseconds, floats as the shortest
//! text that reads back to the same double (non-finite: none, see `ValueToJsonEntry`), else the
//! value's text quoted.
std::string ValueToJson(const Value &value);
//! False for values the request cannot carry (NaN, infinities): no entry is made for them.
bool ValueHasJson(const Value &value);

std::string BuildSearchRequest(optional_ptr<TableFilterSet> filters, const vector<ColumnIndex> &column_ids,
                               const vector<string> &names, const vector<string> &pushed_filters, int64_t limit,
                               bool count_only);
void TableFilterToJson(const TableFilter &filter, const std::string &field, vector<string> &entries);
void ComparisonToJson(const BoundComparisonExpression &comparison, vector<string> &entries);
void BuildLikeFilter(const std::string &field, const std::string &pattern, vector<string> &entries,
                     const std::string &json_path);
bool MatchJsonExtractString(const Expression &expression, std::string &field, std::string &json_path);
void ParseJsonPathArgument(const std::string &text, vector<string> &segments);
std::string BuildJsonPathFilter(const vector<string> &segments);

//! The complex-filter push-down callback: fills the bind data's pushed entries and leaves every
//! expression in place.
void QuarrixPushdownComplexFilter(ClientContext &context, LogicalGet &get, FunctionData *bind_data,
                                  vector<unique_ptr<Expression>> &expressions);

} // namespace duckdb
