#include "quarrix/src/tokenizer/stemmer.hpp"

#include <climits>
#include <new>

#include <libstemmer.h>

namespace quarrix {

void EnglishStemmer::Free::operator()(sb_stemmer* stemmer) const { sb_stemmer_delete(stemmer); }

EnglishStemmer::EnglishStemmer() : stemmer_(sb_stemmer_new("english", "UTF_8")) {
  // The algorithm is built into the library, so only a failed allocation can leave it missing.
  if (!stemmer_) throw std::bad_alloc();
}

bool EnglishStemmer::apply(Token& token) {
  if (token.text.size() > static_cast<std::size_t>(INT_MAX)) return true;
  const sb_symbol* stem = sb_stemmer_stem(stemmer_.get(), reinterpret_cast<const sb_symbol*>(token.text.data()),
                                          static_cast<int>(token.text.size()));
  if (stem == nullptr) throw std::bad_alloc();
  token.text.assign(reinterpret_cast<const char*>(stem), static_cast<std::size_t>(sb_stemmer_length(stemmer_.get())));
  return true;
}

}  // namespace quarrix
