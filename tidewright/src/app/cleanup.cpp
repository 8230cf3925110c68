#include "tidewright/src/app/cleanup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/term/colour.hpp"
#include "platform/text/utf8.hpp"
#include "tidewright/src/app/reports.hpp"
#include "tidewright/src/auth/secret_store.hpp"
#include "tidewright/src/config/backfill_state.hpp"
#include "tidewright/src/config/paths.hpp"

namespace tw {

namespace fs = std::filesystem;
namespace term = plat::term;

namespace {

struct LocalFile {
  fs::path path;
  const char* description;
};

std::vector<fs::path> user_state_files() {
  std::vector<fs::path> files;
  std::error_code ec;
  const fs::path dir = user_state_dir();
  if (!fs::exists(dir, ec)) return files;
  fs::directory_iterator it(dir, ec);
  if (ec) return files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    // Only names with the extension "json": ".json" alone has no extension.
    if (p.extension() == ".json" && p.stem() != "" && p.filename() != ".json") files.push_back(p);
  }
  return files;
}

std::string display_name(const fs::path& file) {
  const std::string stem = file.stem().native();
  if (!plat::is_valid_utf8(stem)) return "?";
  std::string name;
  for (std::size_t i = 0; i < stem.size();) {
    if (stem.compare(i, 4, "_at_") == 0) {
      name += '@';
      i += 4;
    } else {
      name += stem[i++];
    }
  }
  return name;
}

bool readable_metadata(const fs::path& p, struct stat& st) { return ::stat(p.c_str(), &st) == 0; }

plat::Status remove_file(const fs::path& p) {
  if (::unlink(p.c_str()) != 0) return plat::fail(plat::errno_error(errno));
  return {};
}

// The answer proceeds when, trimmed and lower-cased, it is not empty and starts with "y".
bool confirmed() {
  std::string line;
  if (!std::getline(std::cin, line) || !plat::is_valid_utf8(line)) return false;
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  line.erase(line.begin(), std::find_if(line.begin(), line.end(), not_space));
  line.erase(std::find_if(line.rbegin(), line.rend(), not_space).base(), line.end());
  return !line.empty() && std::tolower(static_cast<unsigned char>(line[0])) == 'y';
}

}  // namespace

plat::Status run_cleanup(bool all) {
  out(term::bold_cyan("\n\u2501\u2501\u2501 tidewright cleanup \u2501\u2501\u2501\n") + "\n");
  const LocalFile files[] = {
      {credentials_path(), "Credentials (server URL, tokens)"},
      {config_path(), "Config (server settings)"},
      {state_file_path(), "Backfill state (file offsets)"},
  };
  const std::vector<fs::path> user_states = user_state_files();

  if (!all) {
    out("  Files that will be removed:\n\n");
    for (const auto& f : files) {
      struct stat st {};
      if (!readable_metadata(f.path, st)) continue;
      struct stat again {};
      const double kb = (readable_metadata(f.path, again) ? static_cast<double>(again.st_size) : 0.0) / 1024.0;
      out(fmt::format("    {} {} ({}, {:.1f} KB)\n", term::red("\u2022"), f.description, f.path.string(), kb));
    }
    for (const auto& u : user_states) {
      out(fmt::format("    {} User state: {} ({})\n", term::red("\u2022"), display_name(u), u.string()));
    }
    out("\n");
    out("  Proceed? [y/N]: ");
    if (!confirmed()) {
      out("  Cancelled.\n");
      return {};
    }
  }

  std::size_t removed = 0;
  for (const auto& f : files) {
    struct stat st {};
    if (!readable_metadata(f.path, st)) continue;
    if (auto r = remove_file(f.path); !r) return r;
    out(fmt::format("  {} Removed {}\n", term::tick(), f.description));
    ++removed;
  }
  // The state's journal goes with it, unlisted: without the state it is never read.
  std::error_code journal_ec;
  fs::remove(state_journal_path(state_file_path()), journal_ec);
  for (const auto& u : user_states) {
    if (auto r = remove_file(u); !r) return r;
    // The account's password and TOTP secret go with its state (keyring entry or private file).
    if (auto r = remove_account_secrets(display_name(u)); !r) return r;
    out(fmt::format("  {} Removed user state: {}\n", term::tick(), display_name(u)));
    ++removed;
  }
  if (removed > 0) {
    out(fmt::format("\n  {} {} files removed. Run {} to start fresh.\n", term::tick(), removed,
                    term::cyan("tidewright setup")));
  } else {
    out("  Nothing to clean up.\n");
  }
  out("\n");
  return {};
}

}  // namespace tw
