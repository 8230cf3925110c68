#pragma once
// How an S3 request failed: the class (with its short text) and the chain of causes behind it. Cause
// texts hold only the service's Code, Message, status and request id, or the transport's own text;
// never a signature, a canonical request, a credential or the user info of a URL.

#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/error/error.hpp"

namespace plat::s3 {

enum class FailureClass {
  ConstructionFailure,  // "failed to construct request"
  Timeout,              // "request has timed out"
  DispatchFailure,      // "dispatch failure"
  ResponseError,        // "response error"
  ServiceError,         // "service error"
  StreamingError,       // "streaming error"
  WrongLength,          // a ranged read whose answer is not exactly the asked range
  ObjectChanged,        // the object's entity tag is no longer the one the reader opened
};

std::string_view class_text(FailureClass c);

struct S3Failure {
  FailureClass cls = FailureClass::DispatchFailure;
  std::vector<std::string> causes;  // outermost first
  int status = 0;                   // HTTP status of a service error
  std::string code;                 // service error code, e.g. "NoSuchKey"
  std::string request_id;
  std::uint64_t received = 0;  // WrongLength: bytes the answer carried

  std::string_view class_text() const { return s3::class_text(cls); }
  // The class text followed by " | caused by: " and each cause.
  std::string describe() const;
  // " | caused by: " and each cause, without the class text.
  std::string causes_text() const;
  // As an error value of kind Network: the class text with the causes as its chain.
  Error to_error() const;
};

template <typename T>
using S3Result = tl::expected<T, S3Failure>;

}  // namespace plat::s3
