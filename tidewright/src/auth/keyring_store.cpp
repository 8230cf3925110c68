/*
 * Stores, reads and removes one secret text per e-mail address through libsecret's blocking calls.
 * The three operations share one schema and find the entry by its email attribute, so the address
 * must be spelled the same each time. Failures become error results through take_message, which
 * also frees the GError.
 */
#include "tidewright/src/auth/keyring_store.hpp"

#include <libsecret/secret.h>

#include <cstdlib>
#include <string>

namespace tw {

namespace {

// The entry with the null name ends the attribute list. The object is static so that the returned
// pointer stays valid.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "dev.tidewright.Account",
      SECRET_SCHEMA_NONE,
      {
          {"email", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return &s;
}

// The library's message (it never contains the secret), freeing the error.
std::string take_message(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

bool keyring_available() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr || *bus == '\0') return false;
  // The service is asked once per process and the answer kept, while the environment is checked on
  // every call. A call without a bus address returns earlier and does not settle the kept answer.
  static const bool answers = [] {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (service == nullptr) {
      if (error != nullptr) g_error_free(error);
      return false;
    }
    g_object_unref(service);
    return true;
  }();
  return answers;
}

plat::Status keyring_store(std::string_view email, std::string_view secret_text) {
  // libsecret wants null-terminated strings, which a string_view does not promise, hence the
  // copies.
  const std::string address(email);
  const std::string label = "tidewright account " + address;
  const std::string secret(secret_text);
  GError* error = nullptr;
  // The attribute pairs are variadic and must end with a null pointer. An existing entry with the
  // same attributes is replaced.
  const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                                 nullptr, &error, "email", address.c_str(), nullptr);
  if (!ok) return plat::fail("Could not store the account secrets in the keyring: " + take_message(error));
  return {};
}

plat::Result<std::optional<std::string>> keyring_lookup(std::string_view email) {
  const std::string address(email);
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "email", address.c_str(), nullptr);
  if (error != nullptr) {
    if (secret != nullptr) secret_password_free(secret);
    return plat::fail("Could not read the account secrets from the keyring: " + take_message(error));
  }
  // Null without an error means that there is no entry, which is a successful, empty result.
  if (secret == nullptr) return std::optional<std::string>();
  std::string text(secret);
  secret_password_free(secret);
  return std::optional<std::string>(std::move(text));
}

plat::Status keyring_clear(std::string_view email) {
  const std::string address(email);
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "email", address.c_str(), nullptr);
  // The call also returns false when nothing matched, so only the error counts and clearing an
  // absent entry succeeds.
  if (error != nullptr) return plat::fail("Could not remove the account secrets from the keyring: " + take_message(error));
  return {};
}

}  // namespace tw
