#include "tidewright/src/ingestion/flight/flight_messages.hpp"

#include "platform/arrow/ipc_message.hpp"
#include "tidewright/src/tables/table_catalog.hpp"

namespace tw::flight {

std::vector<std::string> descriptor_path(const std::optional<std::string>& catalog_name, std::string_view topic) {
  std::vector<std::string> path;
  if (catalog_name) {
    path.push_back(*catalog_name);
    path.emplace_back("main");
  }
  path.push_back(sql_table_name(topic));
  return path;
}

FlightData schema_flight_data(const plat::arrow::Schema& schema, const std::vector<std::string>& path) {
  FlightData data;
  auto* descriptor = data.mutable_flight_descriptor();
  descriptor->set_type(arrow::flight::protocol::FlightDescriptor::PATH);
  for (const auto& element : path) descriptor->add_path(element);
  const auto message = plat::arrow::encode_schema_message(schema);
  data.set_data_header(reinterpret_cast<const char*>(message.metadata.data()), message.metadata.size());
  return data;
}

plat::Result<FlightData> batch_flight_data(const plat::arrow::RecordBatch& batch) {
  plat::arrow::IpcWriteOptions options;
  options.alignment = kIpcAlignment;
  auto message = plat::arrow::encode_record_batch_message(batch, options);
  if (!message) return plat::fail(plat::Error("IPC encode failed: " + message.error().message()));
  FlightData data;
  data.set_data_header(reinterpret_cast<const char*>(message->metadata.data()), message->metadata.size());
  data.set_data_body(reinterpret_cast<const char*>(message->body.data()), message->body.size());
  return data;
}

}  // namespace tw::flight
