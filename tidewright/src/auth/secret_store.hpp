#pragma once
// The credential store for an account's password and TOTP secret: the desktop keyring (Secret
// Service) when a session bus and a keyring answer, otherwise a file only the user can read, beside
// the user-state file.

#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace tw {

struct AccountSecrets {
  std::string password;
  std::string mfa_secret;
};

enum class SecretStoreKind { Keyring, File };

// Stores both secrets of `email`, replacing earlier ones.
plat::Status save_account_secrets(std::string_view email, const AccountSecrets& secrets);
// The stored secrets of `email`, none when there are none.
plat::Result<std::optional<AccountSecrets>> load_account_secrets(std::string_view email);
// Removes what is stored for `email` from every store; nothing stored is not an error.
plat::Status remove_account_secrets(std::string_view email);

// Where `save_account_secrets` would write now.
SecretStoreKind active_secret_store();

}  // namespace tw
