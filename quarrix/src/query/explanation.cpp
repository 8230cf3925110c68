/*
 * Appends child explanations and context strings to a score explanation, creating each optional
 * list just before its first entry.
 */
#include "quarrix/src/query/explanation.hpp"

namespace quarrix {

void ScoreExplanation::add_detail(ScoreExplanation child) {
  if (!details_) details_.emplace();
  details_->push_back(std::move(child));
}

void ScoreExplanation::add_context(std::string text) {
  if (!context_) context_.emplace();
  context_->push_back(std::move(text));
}

}  // namespace quarrix
