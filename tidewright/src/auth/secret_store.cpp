/*
 * Keeps an account's password and MFA secret in the desktop keyring or, failing that, in a private
 * file. Both places hold the same JSON text, written by secrets_text and read by parse_secrets.
 * Saving and loading try the keyring first, and removal covers both places, because earlier saves
 * may have gone to either one.
 */
#include "tidewright/src/auth/secret_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <spdlog/spdlog.h>

#include "platform/fs/bounded_read.hpp"
#include "platform/fs/files.hpp"
#include "platform/json/json_record.hpp"
#include "platform/json/json_writer.hpp"
#include "tidewright/src/auth/keyring_store.hpp"
#include "tidewright/src/auth/user_state.hpp"

namespace tw {

namespace json = plat::json;

namespace {

// The order matters: parse_secrets fetches the fields by index, 0 for the password and 1 for the
// MFA secret.
constexpr json::FieldSpec kFields[] = {{"password", true}, {"mfa_secret", true}};

// Beside the user-state file, with an extension the user-state listing does not take.
std::filesystem::path secret_file(std::string_view email) {
  auto path = user_state_file(email);
  path.replace_extension(".secrets");
  return path;
}

std::string secrets_text(const AccountSecrets& s) {
  json::OrderedJson j;
  j["password"] = s.password;
  j["mfa_secret"] = s.mfa_secret;
  return json::to_pretty(j);
}

// A decoding failure names the place but never echoes the content.
plat::Result<AccountSecrets> parse_secrets(std::string_view text, std::string_view where) {
  auto doc = json::parse(text);
  // The parser's own error is dropped here, so that no piece of the secret text can reach the
  // message.
  if (!doc) return plat::fail("The stored account secrets in " + std::string(where) + " are not valid JSON");
  auto rec = json::Record::read(*doc, "struct AccountSecrets", kFields);
  if (!rec) return plat::fail(rec.error().context("The stored account secrets in " + std::string(where) + " are unreadable"));
  AccountSecrets s;
  auto pw = json::required(*rec, 0, "password", json::as_string);
  auto mfa = json::required(*rec, 1, "mfa_secret", json::as_string);
  if (!pw || !mfa) return plat::fail("The stored account secrets in " + std::string(where) + " are unreadable");
  s.password = std::move(*pw);
  s.mfa_secret = std::move(*mfa);
  return s;
}

plat::Status save_to_file(std::string_view email, const AccountSecrets& secrets) {
  const auto path = secret_file(email);
  if (auto st = plat::create_dirs(path.parent_path()); !st) return st;
  // Mode 0600 lets only the owner read and write the file.
  return plat::atomic_replace(path, secrets_text(secrets), 0600);
}

plat::Result<std::optional<AccountSecrets>> load_from_file(std::string_view email) {
  const auto path = secret_file(email);
  struct stat st {};
  // No file means no stored secrets, which is not an error. lstat does not follow links, so a
  // dangling link still goes on to the read.
  if (::lstat(path.c_str(), &st) != 0) return std::optional<AccountSecrets>();
  auto text = plat::read_bounded_text_file(path, kAccountFileLimit);
  if (!text) return plat::fail(text.error());
  auto s = parse_secrets(*text, path.string());
  if (!s) return plat::fail(s.error());
  return std::optional<AccountSecrets>(std::move(*s));
}

plat::Status remove_file(std::string_view email) {
  const auto path = secret_file(email);
  // A file that is already gone counts as removed, so save can call this without checking first.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return plat::fail(plat::errno_error(path.string(), errno));
  return {};
}

}  // namespace

SecretStoreKind active_secret_store() {
  return keyring_available() ? SecretStoreKind::Keyring : SecretStoreKind::File;
}

plat::Status save_account_secrets(std::string_view email, const AccountSecrets& secrets) {
  if (keyring_available()) {
    auto st = keyring_store(email, secrets_text(secrets));
    // Once the keyring has the secrets, a file left by an earlier save must go. If that removal
    // fails, the save reports an error although the keyring entry was written.
    if (st) return remove_file(email);
    spdlog::warn("{}; keeping them in a file only you can read instead", st.error().message());
  }
  return save_to_file(email, secrets);
}

plat::Result<std::optional<AccountSecrets>> load_account_secrets(std::string_view email) {
  if (keyring_available()) {
    auto text = keyring_lookup(email);
    // A failed lookup is reported, not hidden by reading the file. Only a keyring without an entry
    // leads on to the file, where save puts the secrets when the keyring is absent or refuses
    // them.
    if (!text) return plat::fail(text.error());
    if (*text) {
      auto s = parse_secrets(**text, "the keyring");
      if (!s) return plat::fail(s.error());
      return std::optional<AccountSecrets>(std::move(*s));
    }
  }
  return load_from_file(email);
}

plat::Status remove_account_secrets(std::string_view email) {
  if (keyring_available()) {
    // If the keyring entry cannot be cleared, the file stays too and the caller gets the error.
    if (auto st = keyring_clear(email); !st) return st;
  }
  return remove_file(email);
}

}  // namespace tw
