#pragma once
// The printed reports of backfill, export, provision and status.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/error/error.hpp"
#include "tidewright/src/config/config.hpp"
#include "tidewright/src/ingestion/backfill_stats.hpp"
#include "tidewright/src/provision/provision_report.hpp"

namespace tw {

// "12.3": bytes as mebibytes with one digit after the point.
std::string megabytes(std::uint64_t bytes);
// ["a", "b"]
std::string bracketed(const std::vector<std::string>& names);

void print_backfill_banner(bool force, const Config& config);
void print_backfill_report(const BackfillStats& stats);
void print_export_banner(const std::string& output);
// `complete` false (a table could not be written): the summary says the export failed, with the cross.
void print_export_summary(const BackfillStats& stats, bool complete = true);
void print_manifest_line(const std::filesystem::path& manifest, std::size_t tables);
void print_materializing_line();
// A failure of kind NotFound (no duckdb program, a base table without rows) skips the step, with
// the warning marker; any other failure is shown with the cross.
void print_analytics_outcome(const plat::Result<std::size_t>& outcome);
void print_provision_report(const ProvisionReport& report);

// Reads state.json (without the lock) and prints the status; the read error before anything is printed.
plat::Status print_status_report(const Config& config);

// Writes text to standard output; a closed or full output stops the text quietly.
void out(const std::string& text);

}  // namespace tw
