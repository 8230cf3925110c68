/*
 * Builds four ready-made text analyzers and keeps analyzers in a map from name to analyzer behind
 * a reader-writer lock. Registration takes the lock exclusively, while lookup takes it shared and
 * hands back a copy, so later registrations do not touch analyzers already given out. The two
 * analyzers that filter by length start from the same filter list.
 */
#include "quarrix/src/tokenizer/tokenizer_manager.hpp"

#include <mutex>

#include "quarrix/src/tokenizer/lower_caser.hpp"
#include "quarrix/src/tokenizer/raw_tokenizer.hpp"
#include "quarrix/src/tokenizer/remove_long_filter.hpp"
#include "quarrix/src/tokenizer/simple_tokenizer.hpp"
#include "quarrix/src/tokenizer/stemmer.hpp"
#include "quarrix/src/tokenizer/whitespace_tokenizer.hpp"

namespace quarrix {

namespace {

// Tokens of this many bytes or more are dropped by "default" and "en_stem".
constexpr std::size_t kLongTokenLimit = 40;

// The length filter comes first, so the limit applies to the token as cut from the text, before
// lower-casing or stemming can change its length.
std::vector<std::unique_ptr<TokenFilter>> default_filters() {
  std::vector<std::unique_ptr<TokenFilter>> filters;
  filters.push_back(std::make_unique<RemoveLongFilter>(kLongTokenLimit));
  filters.push_back(std::make_unique<LowerCaser>());
  return filters;
}

}  // namespace

TextAnalyzer raw_analyzer() { return TextAnalyzer(std::make_unique<RawTokenizer>()); }

TextAnalyzer default_analyzer() { return TextAnalyzer(std::make_unique<SimpleTokenizer>(), default_filters()); }

TextAnalyzer en_stem_analyzer() {
  auto filters = default_filters();
  filters.push_back(std::make_unique<EnglishStemmer>());
  return TextAnalyzer(std::make_unique<SimpleTokenizer>(), std::move(filters));
}

TextAnalyzer whitespace_analyzer() { return TextAnalyzer(std::make_unique<WhitespaceTokenizer>()); }

TokenizerManager::TokenizerManager() : shared_(std::make_shared<Shared>()) {}

TokenizerManager TokenizerManager::with_default_tokenizers() {
  TokenizerManager manager;
  manager.register_tokenizer("raw", raw_analyzer());
  manager.register_tokenizer("default", default_analyzer());
  manager.register_tokenizer("en_stem", en_stem_analyzer());
  manager.register_tokenizer("whitespace", whitespace_analyzer());
  return manager;
}

void TokenizerManager::register_tokenizer(std::string name, TextAnalyzer analyzer) {
  std::unique_lock guard(shared_->lock);
  shared_->analyzers.insert_or_assign(std::move(name), std::move(analyzer));
}

std::optional<TextAnalyzer> TokenizerManager::get(std::string_view name) const {
  std::shared_lock guard(shared_->lock);
  // The map is keyed by std::string without a transparent hash, so the lookup needs an owned key.
  const auto it = shared_->analyzers.find(std::string(name));
  if (it == shared_->analyzers.end()) return std::nullopt;
  // The copy is made before the guard is released, so a concurrent replacement cannot change the
  // analyzer midway.
  return it->second;
}

}  // namespace quarrix
