// Query text: the grammar, then the parser over the sweep index's schema into runnable queries.
#include <string_view>

#include "quarrix/corruption_sweep/sweep_corpus.hpp"
#include "quarrix/query_grammar/query_grammar.hpp"
#include "quarrix/src/query/query_parser/logical_query_conversion.hpp"
#include "quarrix/src/query/query_parser/query_parser.hpp"

namespace {

const quarrix::Index& sweep_index() {
  // Built on the first call and kept for the life of the process, so later inputs pay only for
  // parsing against the same schema and tokenizers.
  static const quarrix::Index index = [] {
    const auto files = quarrix::sweep::build_sweep_index("/tmp/quarrix-fuzz-query-text");
    return *quarrix::sweep::open_sweep_index(files);
  }();
  return index;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input need not end in a null byte, so the length of the text has to come from `size`.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)quarrix::grammar::parse_user_input(text);
  const quarrix::Index& index = sweep_index();
  quarrix::QueryParser parser = quarrix::QueryParser::for_index(index.schema(), index.tokenizers());
  parser.allow_regexes();
  (void)quarrix::parse_query(parser, text);
  return 0;
}
