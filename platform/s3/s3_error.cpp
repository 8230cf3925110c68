/*
 * Renders a failed request as text or as a nested Error. Both forms start from the class text and
 * keep the order of `causes`, outermost first.
 */
#include "platform/s3/s3_error.hpp"

namespace plat::s3 {

std::string_view class_text(FailureClass c) {
  switch (c) {
    case FailureClass::ConstructionFailure: return "failed to construct request";
    case FailureClass::Timeout: return "request has timed out";
    case FailureClass::DispatchFailure: return "dispatch failure";
    case FailureClass::ResponseError: return "response error";
    case FailureClass::ServiceError: return "service error";
    case FailureClass::StreamingError: return "streaming error";
    case FailureClass::WrongLength: return "wrong length";
    case FailureClass::ObjectChanged: return "object changed";
  }
  return "unknown";
}

std::string S3Failure::causes_text() const {
  std::string out;
  for (const auto& c : causes) out.append(" | caused by: ").append(c);
  return out;
}

std::string S3Failure::describe() const { return std::string(class_text()) + causes_text(); }

// Error wraps an inner error, so the chain is built from the innermost cause outwards. Causes {A,
// B, C} start as C, then B around C, then A around B, and the class text goes outermost.
Error S3Failure::to_error() const {
  if (causes.empty()) return Error(std::string(class_text()), ErrorKind::Network);
  Error inner(causes.back(), ErrorKind::Network);
  for (auto it = causes.rbegin() + 1; it != causes.rend(); ++it) inner = Error(*it, inner, ErrorKind::Network);
  return Error(std::string(class_text()), inner, ErrorKind::Network);
}

}  // namespace plat::s3
