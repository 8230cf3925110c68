#include "quarrix/src/tokenizer/text_analyzer.hpp"

namespace quarrix {

TextAnalyzer::TextAnalyzer(std::unique_ptr<Tokenizer> tokenizer, std::vector<std::unique_ptr<TokenFilter>> filters)
    : tokenizer_(std::move(tokenizer)), filters_(std::move(filters)) {}

TextAnalyzer::TextAnalyzer(const TextAnalyzer& other) : tokenizer_(other.tokenizer_->clone()) {
  filters_.reserve(other.filters_.size());
  for (const auto& f : other.filters_) filters_.push_back(f->clone());
}

TextAnalyzer& TextAnalyzer::operator=(const TextAnalyzer& other) {
  if (this != &other) *this = TextAnalyzer(other);
  return *this;
}

AnalyzerTokenStream TextAnalyzer::token_stream(std::string_view text) {
  token_.reset();
  tokenizer_->reset(text);
  return AnalyzerTokenStream(*this);
}

bool AnalyzerTokenStream::advance() {
  TextAnalyzer& a = *analyzer_;
  for (;;) {
    if (!a.tokenizer_->advance(a.token_)) return false;
    bool keep = true;
    for (const auto& filter : a.filters_) {
      if (!filter->apply(a.token_)) {
        keep = false;
        break;
      }
    }
    if (keep) return true;
  }
}

const Token& AnalyzerTokenStream::token() const { return analyzer_->token_; }
Token& AnalyzerTokenStream::token_mut() { return analyzer_->token_; }

}  // namespace quarrix
