#pragma once
// The analyzers of an index, by name. Copies of a manager share one map, so a registration is seen
// through every copy; each caller takes its own copy of an analyzer.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "quarrix/src/tokenizer/text_analyzer.hpp"

namespace quarrix {

// The built-in analyzers.
TextAnalyzer raw_analyzer();
TextAnalyzer default_analyzer();     // simple tokenizer, tokens of 40 bytes and more dropped, lower-cased
TextAnalyzer en_stem_analyzer();     // "default", then the English stemmer
TextAnalyzer whitespace_analyzer();

class TokenizerManager {
 public:
  // An empty manager.
  TokenizerManager();
  // A manager holding "raw", "default", "en_stem" and "whitespace".
  static TokenizerManager with_default_tokenizers();

  // Stores `analyzer` under `name`, replacing the one that held the name.
  void register_tokenizer(std::string name, TextAnalyzer analyzer);
  // A copy of the analyzer under `name`.
  std::optional<TextAnalyzer> get(std::string_view name) const;

 private:
  struct Shared {
    mutable std::shared_mutex lock;
    std::unordered_map<std::string, TextAnalyzer> analyzers;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace quarrix
