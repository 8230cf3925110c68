#pragma once
// ScoreExplanation: how one document's score came about, as a tree of described values.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarrix/src/query/doc_set.hpp"

namespace quarrix {

class ScoreExplanation {
 public:
  ScoreExplanation(std::string description, Score value) : description_(std::move(description)), value_(value) {}

  const std::string& description() const { return description_; }
  Score value() const { return value_; }
  // Absent until the first child or context string is added.
  const std::optional<std::vector<ScoreExplanation>>& details() const { return details_; }
  const std::optional<std::vector<std::string>>& context() const { return context_; }

  void add_detail(ScoreExplanation child);
  void add_const(std::string description, Score value) { add_detail(ScoreExplanation(std::move(description), value)); }
  void add_context(std::string text);

  // A deep copy (the tree is copyable by value; this names the operation).
  ScoreExplanation clone() const { return *this; }

 private:
  std::string description_;
  std::optional<std::vector<ScoreExplanation>> details_;
  std::optional<std::vector<std::string>> context_;
  Score value_;
};

}  // namespace quarrix
