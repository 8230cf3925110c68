/*
 * Serialises both nlohmann document types through dump(), where the replace handler keeps
 * ill-formed UTF-8 from throwing and an indent of -1 means one line.
 */
#include "platform/json/json_writer.hpp"

namespace plat::json {

std::string to_pretty(const OrderedJson& value) {
  return value.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string to_pretty(const SortedJson& value) {
  return value.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string to_compact_sorted(const SortedJson& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace plat::json
