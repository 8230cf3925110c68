#pragma once
// The one warning for a file or folder that is in place although the folder sync after its rename
// failed and the rename could not be undone (platform/fs/rename_into_place): the change is visible,
// its durability unconfirmed. The call that made it reports success.

#include <filesystem>

namespace quarrix {

void warn_unconfirmed_rename(const std::filesystem::path& path, int sync_error);

}  // namespace quarrix
