/*
 * Looks up, compares and prints the ordered fields of a schema.
 */
#include "platform/arrow/schema.hpp"

namespace plat::arrow {

// A linear search that compares names exactly; with duplicate names the lowest index wins.
std::optional<std::size_t> Schema::field_index(std::string_view name) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].name() == name) return i;
  }
  return std::nullopt;
}

// Field order matters. With check_metadata false, metadata is ignored here and the flag is passed
// on to each field.
bool Schema::equals(const Schema& other, bool check_metadata) const {
  if (fields_.size() != other.fields_.size()) return false;
  if (check_metadata && metadata_ != other.metadata_) return false;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (!fields_[i].equals(other.fields_[i], check_metadata)) return false;
  }
  return true;
}

std::string Schema::to_string() const {
  std::string out;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (i > 0) out += "\n";
    out += fields_[i].to_string();
  }
  return out;
}

}  // namespace plat::arrow
