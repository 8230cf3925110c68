#pragma once
// Putting a prepared file in place under its final name inside one open folder so that the answer is
// the truth: a failure leaves the state before in place, even when it is the folder's sync after the
// rename that fails (the rename is then undone); only when that undoing fails too is the change
// reported done, with the sync's error as the reason its durability is unconfirmed.

#include <string>

namespace plat {

enum class PlaceMode {
  // An existing file of the name is replaced; until the sync after the rename succeeds it stays
  // reachable under a second link beside it, so that it can be put back.
  Replace,
  // An existing entry of the name fails the call with EEXIST and stays as it is.
  CreateNew,
};

struct PlaceOutcome {
  // 0: the file is in place. Otherwise the errno of the failure; the folder then holds what it held
  // before the call (the prepared file removed).
  int error = 0;
  // With error 0: 0 when the rename is known durable, else the errno of the failed folder sync that
  // could not be undone (the change is visible, its durability unconfirmed).
  int unconfirmed_sync_error = 0;
};

// Renames the fully written and synced file `prepared` to `name` inside the folder `dir_fd` (both
// plain names; links are never followed) and syncs the folder.
PlaceOutcome rename_into_place(int dir_fd, const std::string& prepared, const std::string& name, PlaceMode mode);

}  // namespace plat
