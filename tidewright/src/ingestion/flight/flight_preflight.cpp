// FlightWriter::preflight: a short DoExchange call of its own that sends a topic's schema, waits
// for the server's first answer and is then dropped.

#include <fmt/format.h>

#include "tidewright/src/ingestion/flight/flight_messages.hpp"
#include "tidewright/src/ingestion/flight/grpc_status_text.hpp"
#include "tidewright/src/ingestion/flight/writer.hpp"
#include "tidewright/src/tables/table_schemas.hpp"

namespace tw {

namespace {
constexpr std::size_t kPreflightQueueCapacity = 4;
}  // namespace

asio::awaitable<plat::Status> FlightWriter::preflight(std::string topic) {
  auto schema = schema_for_topic(topic);
  if (!schema) co_return plat::fail(plat::Error("Unknown topic: " + topic, plat::ErrorKind::InvalidInput));

  auto channel = co_await connect_flight();
  if (!channel) co_return plat::fail(channel.error());
  auto authorization = authorization_for(topic);
  if (!authorization) co_return plat::fail(authorization.error());

  flight::FlightData schema_message =
      flight::schema_flight_data(*schema, flight::descriptor_path(catalog_name_, topic));
  auto call = flight::ExchangeCall::start(*channel, topic, kPreflightQueueCapacity, *authorization,
                                          std::move(schema_message), /*log_end=*/false);
  call->release_sender();  // the schema is the only message: the request stream ends after it

  const flight::CallStart start = co_await first_answer(*call);
  call->cancel();  // nothing of the call is kept
  switch (start.kind) {
    case flight::CallStart::Kind::Refused:
      co_return plat::fail(
          plat::Error(fmt::format("Preflight failed for '{}': {}", topic, flight::describe_status(start.status)),
                      plat::ErrorKind::Network));
    case flight::CallStart::Kind::Failed:
      co_return plat::fail(
          plat::Error(fmt::format("Preflight handshake failed: {}", flight::describe_status(start.status)),
                      plat::ErrorKind::Network));
    case flight::CallStart::Kind::Ended:
    case flight::CallStart::Kind::Answered:
      break;
  }
  co_return plat::Status{};
}

}  // namespace tw
