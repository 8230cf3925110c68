#include "tidewright/src/app/sender_choice.hpp"

namespace tw {

plat::Result<SharedSender> make_flight_writer(const Config&) {
  return plat::fail(plat::Error("Streaming to the server is not available yet: the Flight writer is not part of "
                                "this build; use --dry-run",
                                plat::ErrorKind::Unsupported));
}

}  // namespace tw
