#pragma once
// Query text parsed for one opened index: default fields are the index's indexed text fields.

#include <memory>
#include <string_view>

#include "quarrix/src/error/quarrix_error.hpp"
#include "quarrix/src/query/query.hpp"
#include "quarrix/src/schema/schema.hpp"
#include "quarrix/src/tokenizer/tokenizer_manager.hpp"

namespace quarrix::client {

// The engine query of `text` under the parser's default settings, the default fields being every
// indexed text field in schema order. A parse failure is invalid-argument "query parse error: …".
Result<std::unique_ptr<Query>> parse_query_for_index(const Schema& schema, const TokenizerManager& tokenizers,
                                                     std::string_view text);

}  // namespace quarrix::client
