#pragma once
// One search's query text parsed once per distinct schema among the indexes of a set, instead of once
// per index: shards of one corpus share one parsed query. A parsed query depends only on the schema
// and the tokenizers, and every index opened through the index cache carries the default tokenizers
// (the cache hands indexes out read-only, so none can be given others). Safe to use from the
// per-index tasks at the same time; parsed queries are immutable and shared between them.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "quarrix/src/error/quarrix_error.hpp"
#include "quarrix/src/index/index.hpp"
#include "quarrix/src/query/query.hpp"
#include "quarrix/src/schema/schema.hpp"

namespace quarrix::client {

class QueryPerSchema {
 public:
  explicit QueryPerSchema(std::string text) : text_(std::move(text)) {}
  QueryPerSchema(const QueryPerSchema&) = delete;
  QueryPerSchema& operator=(const QueryPerSchema&) = delete;

  // What parse_query_for_index gives for the index; a parse failure is not kept, so every index of
  // the schema reports it.
  Result<std::shared_ptr<const Query>> for_index(const Index& index);

  // How many parses were kept (one per distinct schema that parsed).
  std::size_t parsed_count() const;

 private:
  std::string text_;
  mutable std::mutex mutex_;
  std::vector<std::pair<Schema, std::shared_ptr<const Query>>> parsed_;
};

}  // namespace quarrix::client
