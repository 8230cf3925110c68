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

class TextAnalyzer;

class AnalyzerTokenStream final : public TokenStream {
 public:
  bool advance() override;
  const Token& token() const override;
  Token& token_mut() override;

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
  std::unique_ptr<Tokenizer> tokenizer_;
  std::vector<std::unique_ptr<TokenFilter>> filters_;
  Token token_;
};

}  // namespace quarrix
