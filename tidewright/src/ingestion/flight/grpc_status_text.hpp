#pragma once
// How a gRPC status reads in the writer's error messages: its message and, in parentheses, the
// standard description of its code.

#include <grpcpp/support/status.h>

#include <string>
#include <string_view>

namespace tw::flight {

// "The request does not have valid authentication credentials" for UNAUTHENTICATED, and so on;
// "Unknown error" for codes outside the standard's list.
std::string_view grpc_code_description(grpc::StatusCode code);

// "{message} ({code description})", the message quoted as peer text (`plat::shown_text`).
std::string describe_status(const grpc::Status& status);

}  // namespace tw::flight
