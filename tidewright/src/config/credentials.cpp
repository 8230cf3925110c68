/*
 * Reads and writes the account's credentials as one JSON file. load_credentials finds the path,
 * reads the text behind a size limit and an ownership check, and passes it to parse_credentials;
 * save_credentials turns the record into text with credentials_text and replaces the file. The two
 * directions must agree on the key names, which are spelled out separately for each.
 * load_credentials_or_warn wraps the load for callers that can go on without the file.
 */
#include "tidewright/src/config/credentials.hpp"

#include <spdlog/spdlog.h>

#include <mutex>

#include <sys/stat.h>

#include "platform/fs/bounded_read.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/home.hpp"
#include "platform/fs/owner_only_writes.hpp"
#include "platform/json/json_record.hpp"
#include "platform/json/json_writer.hpp"
#include "tidewright/src/config/paths.hpp"

namespace tw {

namespace json = plat::json;

namespace {
// parse_credentials reaches the fields by position, 0 to 7, so a change of order here needs the
// same change there. The entries marked true are those it reads through json::required.
constexpr json::FieldSpec kFields[] = {
    {"server_url", true}, {"pgwire_host", true}, {"pgwire_port", true}, {"flight_url", true},
    {"auth_token", true}, {"ca_cert_path", false}, {"catalog_name", false}, {"topic_tokens", false},
};
}  // namespace

plat::Result<Credentials> parse_credentials(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return plat::fail(doc.error());
  auto rec = json::Record::read(*doc, "struct Credentials", kFields);
  if (!rec) return plat::fail(rec.error());
  Credentials c;
  auto text_field = [&](std::size_t i, std::string& out) -> plat::Status {
    auto v = json::required(*rec, i, kFields[i].name, json::as_string);
    if (!v) return plat::fail(v.error());
    out = std::move(*v);
    return {};
  };
  auto opt_field = [&](std::size_t i, std::optional<std::string>& out) -> plat::Status {
    auto v = json::as_opt_string((*rec)[i]);
    if (!v) return plat::fail(v.error());
    out = std::move(*v);
    return {};
  };
  if (auto st = text_field(0, c.server_url); !st) return plat::fail(st.error());
  if (auto st = text_field(1, c.pgwire_host); !st) return plat::fail(st.error());
  auto port = json::required(*rec, 2, "pgwire_port", json::as_u16);
  if (!port) return plat::fail(port.error());
  c.pgwire_port = *port;
  if (auto st = text_field(3, c.flight_url); !st) return plat::fail(st.error());
  if (auto st = text_field(4, c.auth_token); !st) return plat::fail(st.error());
  if (auto st = opt_field(5, c.ca_cert_path); !st) return plat::fail(st.error());
  if (auto st = opt_field(6, c.catalog_name); !st) return plat::fail(st.error());
  // With this key absent the map stays empty and the record is still accepted.
  if (const json::Value* tokens = (*rec)[7]) {
    auto map = json::as_string_map(*tokens);
    if (!map) return plat::fail(map.error());
    c.topic_tokens = std::move(*map);
  }
  return c;
}

std::optional<Credentials> load_credentials_or_warn() {
  auto loaded = load_credentials();
  // Success covers a missing file too: the optional is then empty and no warning is given.
  if (loaded) return std::move(*loaded);
  // Said once per run: the file is then treated as absent.
  static std::once_flag warned;
  // The flag is static, so a later failure is silent even when its cause differs.
  std::call_once(warned, [&] {
    spdlog::warn("{}; going on without its credentials", loaded.error().message());
  });
  return std::nullopt;
}

plat::Result<std::optional<Credentials>> load_credentials() {
  const auto path = credentials_path();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::optional<Credentials>();
  // The file chooses the CA and the tokens: one that another account could have written is refused.
  auto text = plat::read_bounded_text_file(path, kCredentialsFileLimit, [&](const struct stat& opened) {
    return plat::check_only_owner_writes(opened, path);
  });
  if (!text) return plat::fail(text.error());
  auto creds = parse_credentials(*text);
  if (!creds) {
    // The parser sees only the text, so the path is added here; the error keeps its kind.
    return plat::fail(plat::Error("Failed to read " + plat::path_text(path) + ": " + creds.error().message(),
                                  creds.error().kind()));
  }
  return std::optional<Credentials>(std::move(*creds));
}

std::string credentials_text(const Credentials& c) {
  json::OrderedJson j;
  j["server_url"] = c.server_url;
  j["pgwire_host"] = c.pgwire_host;
  j["pgwire_port"] = c.pgwire_port;
  j["flight_url"] = c.flight_url;
  j["auth_token"] = c.auth_token;
  // An unset optional is written as null rather than left out, so the key is present either way.
  j["ca_cert_path"] = c.ca_cert_path ? json::OrderedJson(*c.ca_cert_path) : json::OrderedJson(nullptr);
  j["catalog_name"] = c.catalog_name ? json::OrderedJson(*c.catalog_name) : json::OrderedJson(nullptr);
  // Made an object before the loop, because without topics the loop would never create the key.
  j["topic_tokens"] = json::OrderedJson::object();
  for (const auto& [topic, token] : c.topic_tokens) j["topic_tokens"][topic] = token;
  return json::to_pretty(j);
}

plat::Status save_credentials(const Credentials& creds) {
  const auto path = credentials_path();
  if (auto st = plat::create_dirs(path.parent_path()); !st) return st;
  return plat::atomic_replace(path, credentials_text(creds), 0600);
}

}  // namespace tw
