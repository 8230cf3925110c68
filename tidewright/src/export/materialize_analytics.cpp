#include "tidewright/src/export/materialize_analytics.hpp"

#include <fmt/format.h>

#include "platform/fs/files.hpp"
#include "platform/text/sql_literal.hpp"
#include "platform/text/utf8.hpp"
#include "tidewright/src/export/analytics_script.hpp"
#include "tidewright/src/export/export_manifest.hpp"
#include "tidewright/src/export/program_run.hpp"

namespace tw {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDuckdbProgram = "duckdb";

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Settings ahead of the script: the engine's memory bounded, spilling into `spill`; two threads and
// rows in any order (no table of the script promises one), each of which holds buffers of its own.
std::string engine_settings(const fs::path& spill) {
  return fmt::format(
      "SET memory_limit = {};\nSET temp_directory = {};\nSET threads = 2;\nSET preserve_insertion_order = false;\n\n",
      plat::sql_string_literal(kAnalyticsMemoryLimit), plat::sql_string_literal(spill.string()));
}

}  // namespace

plat::Result<std::size_t> materialize_analytics(const fs::path& dir, const fs::path& shown_dir) {
  if (!run_program(kDuckdbProgram, {"-version"})) {
    return plat::fail("duckdb CLI not found on PATH", plat::ErrorKind::NotFound);
  }

  for (std::string_view table : kAnalyticsInputTables) {
    if (!entry_exists(dir / (std::string(table) + ".parquet"))) {
      return plat::fail(fmt::format("Required table {}.parquet not found in {}", table,
                                    (shown_dir.empty() ? dir : shown_dir).string()),
                        plat::ErrorKind::NotFound);
    }
  }

  // The program works in `dir`, so the script names the files relative to it.
  const fs::path script = dir / kAnalyticsScriptName;
  const fs::path spill = dir / kAnalyticsSpillFolder;
  const std::string settings = engine_settings(fs::path(".") / kAnalyticsSpillFolder);
  if (auto written = plat::write_file(script, settings + analytics_script(".")); !written) {
    return plat::fail(written.error());
  }
  auto run = run_program(kDuckdbProgram, {}, {.input = script, .working_directory = dir});
  std::error_code ignored;
  fs::remove_all(spill, ignored);
  if (!run) return plat::fail(run.error());
  fs::remove(script, ignored);
  if (run->exit_status != 0) return plat::fail("DuckDB failed: " + plat::utf8_lossy(run->standard_error));

  // Tables the manifest does not list are not the export's: not listing them fails the step.
  if (auto listed = add_tables_to_manifest(dir, kAnalyticsOutputTables, shown_dir); !listed) {
    return plat::fail(plat::Error("the analytical tables could not be listed in the manifest: " + listed.error().chain(),
                                  plat::ErrorKind::Io));
  }
  return std::size_t{3};
}

}  // namespace tw
