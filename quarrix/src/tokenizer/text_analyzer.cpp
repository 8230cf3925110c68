/*
 * Runs a text through a tokenizer and then its filters. token_stream() resets the analyzer's one
 * token and its tokenizer, and the stream works on both through a pointer, so the analyzer must
 * stay in place while the stream is in use. The constructors look for one particular chain; for it
 * fill_keys() hands the batch to the tokenizer, and otherwise it uses the base class.
 */
#include "quarrix/src/tokenizer/text_analyzer.hpp"

#include "quarrix/src/tokenizer/lower_caser.hpp"
#include "quarrix/src/tokenizer/remove_long_filter.hpp"
#include "quarrix/src/tokenizer/simple_tokenizer.hpp"

namespace quarrix {

TextAnalyzer::TextAnalyzer(std::unique_ptr<Tokenizer> tokenizer, std::vector<std::unique_ptr<TokenFilter>> filters)
    : tokenizer_(std::move(tokenizer)), filters_(std::move(filters)) {
  find_lowercased_chain();
}

TextAnalyzer::TextAnalyzer(const TextAnalyzer& other) : tokenizer_(other.tokenizer_->clone()) {
  filters_.reserve(other.filters_.size());
  for (const auto& f : other.filters_) filters_.push_back(f->clone());
  // Searched again, not copied: the other analyzer's pointers lead into its own tokenizer and
  // filters.
  find_lowercased_chain();
}

void TextAnalyzer::find_lowercased_chain() {
  simple_ = nullptr;
  lower_ = nullptr;
  long_limit_ = 0;
  auto* simple = dynamic_cast<SimpleTokenizer*>(tokenizer_.get());
  if (simple == nullptr || filters_.size() != 2) return;
  const auto* remove_long = dynamic_cast<const RemoveLongFilter*>(filters_[0].get());
  auto* lower = dynamic_cast<LowerCaser*>(filters_[1].get());
  if (remove_long == nullptr || lower == nullptr) return;
  simple_ = simple;
  lower_ = lower;
  long_limit_ = remove_long->limit();
}

TextAnalyzer& TextAnalyzer::operator=(const TextAnalyzer& other) {
  // The clones are made in a temporary first, so if cloning throws, this analyzer is unchanged.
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
    // Stops at the first filter that rejects the token, so later filters never see it; the outer
    // loop then fetches the next one.
    for (const auto& filter : a.filters_) {
      if (!filter->apply(a.token_)) {
        keep = false;
        break;
      }
    }
    if (keep) return true;
  }
}

bool AnalyzerTokenStream::fill_keys(std::span<const std::uint8_t> prefix, std::size_t max, TokenKeys& out) {
  TextAnalyzer& a = *analyzer_;
  if (a.simple_ == nullptr) return TokenStream::fill_keys(prefix, max, out);
  return a.simple_->fill_lowercased_keys(a.token_, a.long_limit_, *a.lower_, prefix, max, out);
}

const Token& AnalyzerTokenStream::token() const { return analyzer_->token_; }
Token& AnalyzerTokenStream::token_mut() { return analyzer_->token_; }

}  // namespace quarrix
