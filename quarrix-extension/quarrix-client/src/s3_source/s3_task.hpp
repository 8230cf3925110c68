#pragma once
// The process-wide S3 runtime as the index client sees it, the client built for one source or upload,
// and how a piece of S3 work runs on the runtime while the calling thread sleeps.

#include <memory>
#include <optional>
#include <utility>

#include "platform/s3/s3_client.hpp"
#include "platform/s3/s3_runtime.hpp"
#include "quarrix-extension/quarrix-client/src/s3_source/s3_client_options.hpp"
#include "quarrix/src/error/io_error.hpp"

namespace quarrix::client {

// The runtime shared by all S3 traffic of the process, created at the first call. A failed creation
// ("could not create the asynchronous runtime for S3: <cause>") is kept: every later call returns
// the same text (kind other) without trying again.
IoResult<std::shared_ptr<plat::s3::S3Runtime>> s3_runtime();

// One configured client and a reference to the runtime it runs on.
struct S3ClientHandle {
  std::shared_ptr<plat::s3::S3Runtime> runtime;
  plat::s3::S3Client client;
};

// Runs `task` on a worker of `runtime` and blocks the calling thread until it has ended; returns what
// it returned. A task that throws is an internal fault, not an error value: plat::s3::TaskPanic with
// "S3 worker task panicked: <what it threw>". Call it from plain threads only, and never for work
// that itself waits on a transfer of the same runtime.
template <typename F>
auto run_s3_task(plat::s3::S3Runtime& runtime, F&& task) {
  return runtime.run_task(std::forward<F>(task));
}

// A client from `options` when given (their credentials, region, endpoint and style only), else from
// the default chain. The settings are loaded anew by every call, so owners build one client and keep
// it. Fails only when the runtime could not be created (its stored text, kind other).
IoResult<S3ClientHandle> build_s3_client(const std::optional<S3ClientOptions>& options);

}  // namespace quarrix::client
