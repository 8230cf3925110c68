#pragma once
// The postings writer of a field by the postings' record option.

#include <memory>

#include "quarrix/src/postings/postings_writer.hpp"
#include "quarrix/src/postings/record_option.hpp"

namespace quarrix {

inline std::unique_ptr<FieldPostingsWriter> make_postings_writer(RecordOption option, bool json_field) {
  return make_postings_writer_for_code(static_cast<std::uint8_t>(option), json_field);
}

}  // namespace quarrix
