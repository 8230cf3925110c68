/*
 * Checks a file's status for owner and write bits and, on refusal, builds a message with commands
 * fitted to what is wrong. The caller supplies the status; the path serves only the message.
 */
#include "platform/fs/owner_only_writes.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/fs/home.hpp"
#include "platform/text/shell_quoted.hpp"

namespace plat {

namespace {

// The account's name, or its number when it has none.
std::string account_shown(uid_t uid) { return account_name(uid).value_or("uid " + std::to_string(uid)); }

}  // namespace

Status check_only_owner_writes(const struct stat& status, const std::filesystem::path& path) {
  const uid_t me = ::geteuid();
  const bool foreign_owner = status.st_uid != me && status.st_uid != 0;
  // Mode 0664 leaves 0020 under this mask and is refused; 0644 leaves 0 and passes.
  const bool shared_write = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (!foreign_owner && !shared_write) return {};
  char mode[8];
  // The mask drops the file type bits, so four octal digits and the terminator fit in `mode`.
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
  const std::string name = shell_quoted(path_text(path));
  std::string fix = foreign_owner ? "chown " + account_shown(me) + " " + name + " && chmod go-w " + name
                                  : "chmod go-w " + name;
  return fail(Error("bad owner or permissions: owned by " + account_shown(status.st_uid) + " with mode " + mode +
                        ", so another account could have written it. Make it yours and writable by you alone (" +
                        fix + "), or remove it",
                    ErrorKind::InvalidInput));
}

}  // namespace plat
