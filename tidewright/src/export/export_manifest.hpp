#pragma once
// manifest.json of an export directory: which tables the directory holds, so that a page can load
// them without listing the directory itself.
//
//   {"counts": {"<table>": 1, ...}, "format": "parquet", "generated": "<UTC time>", "tables": [...]}
//
// written pretty with two spaces and the keys sorted.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/fs/folder_fd.hpp"
#include "platform/json/json_writer.hpp"
#include "platform/time/utc_time.hpp"

namespace tw {

inline constexpr std::string_view kManifestFileName = "manifest.json";

// The names of the directory's "<table>.parquet" entries (extension compared exactly; the name
// without it must be valid UTF-8), ascending by bytes. A directory that cannot be listed has none;
// an entry that cannot be read is skipped.
std::vector<std::string> list_parquet_tables(const std::filesystem::path& dir);

// RFC 3339 in UTC with "+00:00": no fraction for a whole second, else 3, 6 or 9 digits.
std::string manifest_time_text(plat::UtcTime time);

plat::json::SortedJson build_export_manifest(const std::vector<std::string>& tables, plat::UtcTime generated);

// Writes `dir`/manifest.json (replacing it atomically) for the directory's Parquet files, leaving
// out the tables in `leave_out` (those whose export failed, whose files may be stale), and
// returns the number of tables listed. Fails only when the file cannot be written, naming it in
// `shown_dir` when that is given (the folder the user asked for rather than where it is built).
plat::Result<std::size_t> write_export_manifest(const std::filesystem::path& dir,
                                                std::span<const std::string> leave_out = {},
                                                const std::filesystem::path& shown_dir = {});

// The tables that manifest.json in the open folder `dir_fd` lists, each "<table>" of a file
// "<table>.parquet" in that folder; a listed name that is not one plain file name is left out.
// Nothing when there is no export manifest there: none, a link, not a plain file, or not a manifest
// of the Parquet format with a list of tables.
std::optional<std::vector<std::string>> manifest_tables_at(int dir_fd);

// manifest.json in the open folder `dir_fd`, opened for reading, not through a link; invalid when
// there is none.
plat::UniqueFd open_manifest_at(int dir_fd);

// The tables the open manifest `manifest_fd` lists, as `manifest_tables_at` reads them.
std::optional<std::vector<std::string>> manifest_tables_of(const plat::UniqueFd& manifest_fd);

// Appends each of `names` that `tables` does not hold yet and maps each to 1 in `counts`. A
// manifest that does not parse as an object is left as it is; one that cannot be read or written
// back fails, naming the file (in `shown_dir` when that is given), for then the tables are not
// listed.
plat::Status add_tables_to_manifest(const std::filesystem::path& dir, std::span<const std::string_view> names,
                                    const std::filesystem::path& shown_dir = {});

}  // namespace tw
