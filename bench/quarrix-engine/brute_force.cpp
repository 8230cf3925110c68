/*
 * Counts query matches by scanning tokenized documents, without an index. The constructor numbers
 * the distinct query terms, keeps only their occurrences and derives from them a bitmap of
 * documents per term. Term queries combine these bitmaps, phrases go back to the positions, and
 * both counting methods add up the resulting bitmap. A term absent from the constructor's queries
 * counts as held by no document, so later queries and deleted terms must come from that list.
 */
#include "bench/quarrix-engine/brute_force.hpp"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include "quarrix/src/tokenizer/tokenizer_manager.hpp"

namespace quarrix::bench {

BruteForceCounts::BruteForceCounts(const std::vector<CorpusDoc>& docs, const std::vector<QueryLine>& queries) {
  std::unordered_map<std::string, std::uint32_t> ids;
  for (const QueryLine& q : queries) {
    for (const std::string& t : q.terms) {
      // A repeated term is not inserted again, so it keeps its first id, and each id is the term's
      // place in terms_.
      if (ids.emplace(t, static_cast<std::uint32_t>(terms_.size())).second) terms_.push_back(t);
    }
  }
  // Only the documents pass through the analyzer. Query terms are compared as written and must
  // already have the form of its tokens.
  auto analyzer = TokenizerManager::with_default_tokenizers().get("default");
  if (!analyzer) throw std::runtime_error("no default analyzer");
  docs_.reserve(docs.size());
  for (const CorpusDoc& doc : docs) {
    std::vector<std::vector<Occurrence>> values;
    // Title and body stay separate values, so a phrase cannot begin in one and end in the other.
    for (const std::string* text : {&doc.title, &doc.body}) {
      std::vector<Occurrence> found;
      auto stream = analyzer->token_stream(*text);
      while (stream.advance()) {
        const Token& token = stream.token();
        if (auto it = ids.find(token.text); it != ids.end()) {
          found.push_back(Occurrence{it->second, static_cast<std::uint32_t>(token.position)});
        }
      }
      values.push_back(std::move(found));
    }
    docs_.push_back(std::move(values));
  }
  holders_.assign(terms_.size(), std::vector<bool>(docs_.size(), false));
  for (std::size_t d = 0; d < docs_.size(); ++d) {
    for (const auto& value : docs_[d]) {
      for (const Occurrence& o : value) holders_[o.term][d] = true;
    }
  }
}

std::vector<bool> BruteForceCounts::holds(const std::string& term) const {
  const auto at = std::find(terms_.begin(), terms_.end(), term);
  if (at == terms_.end()) return std::vector<bool>(docs_.size(), false);
  return holders_[static_cast<std::size_t>(at - terms_.begin())];
}

std::vector<bool> BruteForceCounts::matches(const QueryLine& q) const {
  // The start value must be neutral for the combination below: true for and, false for or. A
  // phrase also starts from false, so an unknown term can return this at once.
  std::vector<bool> out(docs_.size(), q.cat == "and2");
  if (q.cat == "phrase") {
    std::vector<std::uint32_t> ids;
    for (const std::string& t : q.terms) {
      const auto at = std::find(terms_.begin(), terms_.end(), t);
      if (at == terms_.end()) return out;
      ids.push_back(static_cast<std::uint32_t>(at - terms_.begin()));
    }
    for (std::size_t d = 0; d < docs_.size(); ++d) {
      for (const auto& value : docs_[d]) {
        // Occurrences are in position order; the phrase's i-th term must sit at start + i.
        for (std::size_t i = 0; i < value.size() && !out[d]; ++i) {
          if (value[i].term != ids[0]) continue;
          bool whole = true;
          for (std::size_t k = 1; k < ids.size() && whole; ++k) {
            // With ids 4 and 9, a 4 at position 7 needs a 9 at position 8. A phrase of one term
            // skips this loop and matches at its first occurrence.
            const std::uint32_t want = value[i].position + static_cast<std::uint32_t>(k);
            whole = std::any_of(value.begin() + static_cast<std::ptrdiff_t>(i), value.end(),
                                [&](const Occurrence& o) { return o.term == ids[k] && o.position == want; });
          }
          out[d] = whole;
        }
      }
    }
    return out;
  }
  for (const std::string& t : q.terms) {
    const std::vector<bool> h = holds(t);
    for (std::size_t d = 0; d < docs_.size(); ++d) out[d] = q.cat == "and2" ? out[d] && h[d] : out[d] || h[d];
  }
  return out;
}

std::uint64_t BruteForceCounts::count(const QueryLine& q) const {
  const std::vector<bool> m = matches(q);
  return static_cast<std::uint64_t>(std::count(m.begin(), m.end(), true));
}

std::uint64_t BruteForceCounts::count_without(const QueryLine& q, const std::string& deleted_term) const {
  const std::vector<bool> m = matches(q);
  const std::vector<bool> gone = holds(deleted_term);
  std::uint64_t n = 0;
  // Of 5 matching documents, 2 that hold the deleted term leave 3.
  for (std::size_t d = 0; d < m.size(); ++d) n += m[d] && !gone[d] ? 1 : 0;
  return n;
}

}  // namespace quarrix::bench
