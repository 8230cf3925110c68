#include "tidewright/src/app/sender_choice.hpp"

#include "tidewright/src/config/credentials.hpp"
#include "tidewright/src/ingestion/flight/writer.hpp"

namespace tw {

plat::Result<SharedSender> make_flight_writer(const Config& config) {
  // Credentials that cannot be read count as none: the fallback token alone then authorises.
  std::optional<Credentials> creds = load_credentials_or_warn();
  auto writer = std::make_shared<FlightWriter>(config.server.vesperline_url, config.server.auth_token,
                                               creds ? creds->ca_cert_path : std::nullopt,
                                               creds ? creds->catalog_name : std::nullopt);
  if (creds) writer->set_topic_tokens(creds->topic_tokens);
  return SharedSender(std::move(writer));
}

}  // namespace tw
