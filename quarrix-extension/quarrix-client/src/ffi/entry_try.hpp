#pragma once
// QX_TRY(expr): inside an entry point's body, returns the failure of a ClientResult (or of an engine
// Result, which becomes the Quarrix variant) and goes on otherwise.

#include <utility>

#include "quarrix-extension/quarrix-client/src/ffi/index_client_error.hpp"

#define QX_TRY(expr)                                                                 \
  do {                                                                               \
    auto&& qx_result_ = (expr);                                                      \
    if (!qx_result_) return ::quarrix::client::client_fail(std::move(qx_result_.error())); \
  } while (false)
