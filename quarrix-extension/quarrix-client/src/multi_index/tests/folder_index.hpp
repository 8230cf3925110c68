#pragma once
// Test support: index folders written by the engine's segment writer, one segment per list of
// documents, with a stored title (text, "raw" when asked) and a body (text with positions).

#include <filesystem>
#include <string>
#include <vector>

namespace quarrix::client::testing {

struct FolderDoc {
  std::string title;
  std::string body;
};

struct FolderIndexOptions {
  bool body_stored = false;
  // The title's tokenizer: "default", or "raw" to give another engine schema with the same columns.
  std::string title_tokenizer = "default";
};

void write_folder_index(const std::filesystem::path& folder, const std::vector<std::vector<FolderDoc>>& segments,
                        const FolderIndexOptions& options = {});

}  // namespace quarrix::client::testing
