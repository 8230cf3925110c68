#pragma once
// A text analyzer: a tokenizer followed by its filters, and the one token that every stream it makes
// reuses. A stream borrows its analyzer, so an analyzer makes one stream at a time; copying an analyzer
// copies its configuration and gives the copy its own token.

#include <memory>
#include <string_view>
#include <vector>

#include "quarrix/src/tokenizer/token_stream.hpp"
#include "quarrix/src/tokenizer/tokenizer.hpp"

namespace quarrix {
class LowerCaser;
class SimpleTokenizer;
}  // namespace quarrix

namespace quarrix {

class TextAnalyzer;

class AnalyzerTokenStream final : public TokenStream {
 public:
  bool advance() override;
  const Token& token() const override;
  Token& token_mut() override;
  bool fill_keys(std::span<const std::uint8_t> prefix, std::size_t max, TokenKeys& out) override;

 private:
  friend class TextAnalyzer;
  explicit AnalyzerTokenStream(TextAnalyzer& analyzer) : analyzer_(&analyzer) {}
  TextAnalyzer* analyzer_;
};

class TextAnalyzer {
 public:
  explicit TextAnalyzer(std::unique_ptr<Tokenizer> tokenizer, std::vector<std::unique_ptr<TokenFilter>> filters = {});
  TextAnalyzer(const TextAnalyzer& other);
  TextAnalyzer& operator=(const TextAnalyzer& other);
  TextAnalyzer(TextAnalyzer&&) noexcept = default;
  TextAnalyzer& operator=(TextAnalyzer&&) noexcept = default;

  // Starts a stream over `text` (which must outlive it) and resets the token.
  AnalyzerTokenStream token_stream(std::string_view text);

 private:
  friend class AnalyzerTokenStream;
  // Sees whether the chain is the simple tokenizer, the long-token filter and the lower-caser, in that
  // order, whose tokens can then be made in one pass (SimpleTokenizer::fill_lowercased_keys).
  void find_lowercased_chain();

  std::unique_ptr<Tokenizer> tokenizer_;
  std::vector<std::unique_ptr<TokenFilter>> filters_;
  Token token_;
  // Set for that chain: the tokenizer, the lower-caser and the long-token limit (pointers into the
  // owned tokenizer and filters, which do not move with the analyzer).
  SimpleTokenizer* simple_ = nullptr;
  LowerCaser* lower_ = nullptr;
  std::size_t long_limit_ = 0;
};

}  // namespace quarrix
