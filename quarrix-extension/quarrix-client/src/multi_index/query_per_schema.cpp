#include "quarrix-extension/quarrix-client/src/multi_index/query_per_schema.hpp"

#include "quarrix-extension/quarrix-client/src/cache/query_for_index.hpp"

namespace quarrix::client {

Result<std::shared_ptr<const Query>> QueryPerSchema::for_index(const Index& index) {
  const Schema& schema = index.schema();
  {
    std::lock_guard guard(mutex_);
    for (const auto& [known, query] : parsed_) {
      if (known == schema) return query;
    }
  }
  // Parsed outside the lock; two tasks of a new schema may both parse, and the first kept wins.
  auto parsed = parse_query_for_index(schema, index.tokenizers(), text_);
  if (!parsed) return fail(std::move(parsed.error()));
  std::shared_ptr<const Query> query(std::move(*parsed));
  std::lock_guard guard(mutex_);
  for (const auto& [known, kept] : parsed_) {
    if (known == schema) return kept;
  }
  parsed_.emplace_back(schema, query);
  return query;
}

std::size_t QueryPerSchema::parsed_count() const {
  std::lock_guard guard(mutex_);
  return parsed_.size();
}

}  // namespace quarrix::client
