/*
 * Splits an account between a JSON file that holds the address and roles and a credential store
 * that holds the password and TOTP secret, and joins the two again on load. Saving stores the
 * secrets first and writes the file last, so a file written here has its secrets in the store
 * already. Loading also accepts secrets inside the file and asks the store only when one is
 * missing there. A session cookie is read if the file has one but is not written back.
 */
#include "tidewright/src/auth/user_state.hpp"

#include <sys/stat.h>

#include "platform/fs/bounded_read.hpp"
#include "platform/fs/files.hpp"
#include "platform/json/json_record.hpp"
#include "platform/json/json_writer.hpp"
#include "tidewright/src/auth/secret_store.hpp"
#include "tidewright/src/config/paths.hpp"

namespace tw {

namespace json = plat::json;

namespace {
// The order is part of the parser: parse_user_state takes fields by their index here, 0 and 1 the
// required ones, 2 to 4 the optional strings.
constexpr json::FieldSpec kFields[] = {
    {"email", true},          {"assigned_roles", true}, {"session_cookie", false},
    {"mfa_secret", false},    {"password", false},
};
}  // namespace

std::filesystem::path user_state_file(std::string_view email) {
  std::string name;
  for (char c : email) {
    if (c == '@') name += "_at_";
    else name.push_back(c);
  }
  return user_state_dir() / (name + ".json");
}

std::string user_state_text(const UserState& state) {
  json::OrderedJson j;
  j["email"] = state.email;
  j["assigned_roles"] = state.assigned_roles;
  return json::to_pretty(j);
}

plat::Result<UserState> parse_user_state(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return plat::fail(doc.error());
  auto rec = json::Record::read(*doc, "struct UserState", kFields);
  if (!rec) return plat::fail(rec.error());
  UserState s;
  auto email = json::required(*rec, 0, "email", json::as_string);
  if (!email) return plat::fail(email.error());
  s.email = std::move(*email);
  const json::Value* roles = (*rec)[1];
  if (roles == nullptr) return plat::fail(json::missing_field("assigned_roles", rec->end()));
  if (!roles->is_array()) return plat::fail(json::invalid_type(*roles, "a sequence"));
  for (const auto& item : roles->items) {
    auto role = json::as_string(item);
    if (!role) return plat::fail(role.error());
    s.assigned_roles.push_back(std::move(*role));
  }
  // Same order as entries 2 to 4 of kFields, so the two lists must change together. A field
  // without a value leaves its string empty, which load_user_state takes as a reason to ask the
  // credential store.
  std::string* optional_fields[] = {&s.session_cookie, &s.mfa_secret, &s.password};
  for (std::size_t i = 0; i < 3; ++i) {
    auto v = json::as_opt_string((*rec)[2 + i]);
    if (!v) return plat::fail(v.error());
    if (*v) *optional_fields[i] = std::move(**v);
  }
  return s;
}

plat::Result<std::optional<UserState>> load_user_state(std::string_view email) {
  const auto path = user_state_file(email);
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link counts as present and goes on to the
  // read instead of passing for "no account".
  if (::lstat(path.c_str(), &st) != 0) return std::optional<UserState>();
  auto text = plat::read_bounded_text_file(path, kAccountFileLimit);
  if (!text) return plat::fail(text.error());
  auto state = parse_user_state(*text);
  if (!state) return plat::fail(state.error());
  if (state->password.empty() || state->mfa_secret.empty()) {
    auto secrets = load_account_secrets(email);
    if (!secrets) return plat::fail(secrets.error());
    if (*secrets) {
      // A value from the file wins; the store fills in only the one that is empty.
      if (state->password.empty()) state->password = (*secrets)->password;
      if (state->mfa_secret.empty()) state->mfa_secret = (*secrets)->mfa_secret;
    }
  }
  return std::optional<UserState>(std::move(*state));
}

plat::Status save_user_state(std::string_view email, const UserState& state) {
  const auto path = user_state_file(email);
  if (auto st = plat::create_dirs(path.parent_path()); !st) return st;
  // The directory holds the secret files when no keyring is available: only the owner may enter.
  if (!path.parent_path().empty()) ::chmod(path.parent_path().c_str(), 0700);
  // If the store fails, the function returns before the file is touched and the earlier file stays
  // as it was.
  if (auto st = save_account_secrets(email, AccountSecrets{state.password, state.mfa_secret}); !st) return st;
  return plat::atomic_replace(path, user_state_text(state), 0600);
}

}  // namespace tw
