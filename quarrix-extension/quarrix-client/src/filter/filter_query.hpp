#pragma once
// Filter requests to engine queries over one index. A filter only ever narrows what the scan or count
// covers to a superset of the rows that the SQL predicate keeps (the database re-checks every row), so
// whatever an index cannot test exactly enough is left out instead of being approximated.

#include <memory>
#include <string_view>

#include "quarrix-extension/quarrix-client/src/filter/filter_descriptor.hpp"
#include "quarrix/src/query/query.hpp"
#include "quarrix/src/schema/schema.hpp"
#include "quarrix/src/tokenizer/tokenizer_manager.hpp"

namespace quarrix::client {

// The query of a request over an index with `schema` whose text is analysed by `tokenizers`; a request
// without any restricting entry gives AllQuery.
Result<std::unique_ptr<Query>> build_filter_query(const Schema& schema, const TokenizerManager& tokenizers,
                                                  std::string_view request);

// The query of one entry; nullptr when the entry restricts nothing.
Result<std::unique_ptr<Query>> filter_entry_to_query(const Schema& schema, const TokenizerManager& tokenizers,
                                                     const FilterEntry& entry);

}  // namespace quarrix::client
