#include "quarrix-extension/quarrix-client/src/s3_source/s3_task.hpp"

namespace quarrix::client {

IoResult<std::shared_ptr<plat::s3::S3Runtime>> s3_runtime() {
  const auto& slot = plat::s3::process_runtime();
  if (!slot) return io_fail(IoError::other(slot.error().message()));
  return *slot;
}

IoResult<S3ClientHandle> build_s3_client(const std::optional<S3ClientOptions>& options) {
  auto runtime = s3_runtime();
  if (!runtime) return io_fail(runtime.error());
  // Loading reads the environment and the profile files: work for the runtime, not the caller.
  plat::s3::ClientConfig config =
      run_s3_task(**runtime, [&options] { return plat::s3::load_client_config(options); });
  plat::s3::S3Client client(*runtime, std::move(config));
  return S3ClientHandle{std::move(*runtime), std::move(client)};
}

}  // namespace quarrix::client
