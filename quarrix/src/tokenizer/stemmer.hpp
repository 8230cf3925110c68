#pragma once
// Replaces each token's text by its stem under the Snowball English (Porter2) stemmer. Expects
// lower-cased text.

#include <memory>

#include "quarrix/src/tokenizer/tokenizer.hpp"

struct sb_stemmer;

namespace quarrix {

class EnglishStemmer final : public TokenFilter {
 public:
  EnglishStemmer();
  std::unique_ptr<TokenFilter> clone() const override { return std::make_unique<EnglishStemmer>(); }
  bool apply(Token& token) override;

 private:
  struct Free {
    void operator()(sb_stemmer* stemmer) const;
  };
  // The stemmer keeps its work buffer between tokens; one per filter, as it is not thread-safe.
  std::unique_ptr<sb_stemmer, Free> stemmer_;
};

}  // namespace quarrix
