/*
 * Formats what backfill, export, provisioning and status have to say and sends it to standard
 * output through `out`, which flushes at once so that a progress line shows before the work it
 * announces. The printers share no state: the caller fixes the order, banner first, then the work,
 * then the summary made from its statistics. Backfill gives each topic a mark of its own, while
 * export puts success or failure in the heading. Provisioning errors go to the log instead, and
 * the status report loads the stored state itself.
 */
#include "tidewright/src/app/reports.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/term/colour.hpp"
#include "tidewright/src/config/backfill_state.hpp"
#include "tidewright/src/config/paths.hpp"

namespace tw {

namespace term = plat::term;

void out(const std::string& text) {
  // A short write returns without telling the caller, so a report that cannot be shown does not
  // change the command's result.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) return;
  std::fflush(stdout);
}

// The division is done in double to keep the fraction: 1572864 bytes give "1.5", and 50000 bytes
// already round down to "0.0".
std::string megabytes(std::uint64_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / 1048576.0); }

std::string bracketed(const std::vector<std::string>& names) {
  std::string s = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The separator goes before each name but the first, so one name has no comma and an empty
    // list gives "[]".
    if (i > 0) s += ", ";
    s += "\"" + names[i] + "\"";
  }
  return s + "]";
}

namespace {

void banner(const char* title) { out(term::bold_cyan(std::string("\n") + title + "\n") + "\n"); }

// Follows symbolic links and accepts files as well as directories. Any failure of stat counts as
// absent, be it a dangling link or a parent directory that may not be searched.
bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// An error counts for a topic when its message names the topic, written with dots or with underscores.
std::size_t errors_for_topic(const BackfillStats& stats, const std::string& topic) {
  std::string underscored = topic;
  for (char& c : underscored) {
    if (c == '.') c = '_';
  }
  std::size_t n = 0;
  for (const auto& [subject, message] : stats.errors) {
    // The subject is not searched, and a message with both spellings counts once. One message may
    // name several topics and then counts for each, so the counts per topic need not add up to the
    // size of `stats.errors`.
    if (message.find(topic) != std::string::npos || message.find(underscored) != std::string::npos) ++n;
  }
  return n;
}

// Prints nothing when there are no errors. The heading gives the full number even when `limit`
// cuts the list: 12 errors with a limit of 10 show ten lines, then "... and 2 more".
void print_error_block(const BackfillStats& stats, std::size_t limit) {
  if (stats.errors.empty()) return;
  out(fmt::format("\n  {} {} errors:\n", term::warn_mark(), stats.errors.size()));
  std::size_t shown = 0;
  for (const auto& [subject, message] : stats.errors) {
    if (shown == limit) break;
    out(fmt::format("    {} {}: {}\n", term::cross(), subject, message));
    ++shown;
  }
  if (stats.errors.size() > shown) out(fmt::format("    ... and {} more\n", stats.errors.size() - shown));
}

}  // namespace

void print_backfill_banner(bool force, const Config& config) {
  banner("\u2501\u2501\u2501 tidewright backfill \u2501\u2501\u2501");
  if (force) out(fmt::format("  {} Re-processing all data from scratch.\n\n", term::yellow("Force mode:")));
  out(fmt::format("  Scanning {}...\n", config.watcher.claude_dir));
  // The Codex line depends on the folder being there, while the line above is printed without a
  // check.
  if (path_exists(config.watcher.codex_dir)) out(fmt::format("  Scanning {} (Codex)...\n", config.watcher.codex_dir));
  out("\n");
}

void print_backfill_report(const BackfillStats& stats) {
  const auto listed = [](const std::vector<std::string>& topics, const std::string& topic) {
    return std::find(topics.begin(), topics.end(), topic) != topics.end();
  };
  for (const auto& topic : stats.topics) {
    // A tick only for a topic that was sent, confirmed and stored: its mark follows what the run did
    // with it, not only the errors that name it.
    const std::size_t n = errors_for_topic(stats, topic);
    // The first match wins, so each topic gets one line: a topic with 2 matching errors that is
    // also undelivered shows "2 errors" and not "not confirmed".
    if (n > 0) out(fmt::format("  {} {}: {} errors\n", term::warn_mark(), topic, n));
    else if (listed(stats.undelivered_topics, topic)) out(fmt::format("  {} {}: not confirmed\n", term::cross(), topic));
    else if (listed(stats.unsaved_topics, topic)) out(fmt::format("  {} {}: offsets not saved\n", term::cross(), topic));
    else out(fmt::format("  {} {}\n", term::tick(), topic));
  }
  out("\n");
  // A run that leaves records to send again says so in its heading.
  if (stats.failed()) out(fmt::format("  {} Backfill incomplete:\n", term::cross()));
  else out(fmt::format("  {} Backfill complete:\n", term::tick()));
  out(fmt::format("    Records:  {}\n", term::cyan(std::to_string(stats.records))));
  out(fmt::format("    Batches:  {}\n", stats.batches));
  out(fmt::format("    Data:     {} MB\n", megabytes(stats.bytes)));
  out(fmt::format("    Time:     {:.1f}s\n", stats.elapsed_secs));
  // Holds the reason when saving failed and is empty otherwise, so it may be dereferenced only
  // inside this branch.
  if (stats.state_not_saved) {
    out(fmt::format("\n  {} State not saved: {}. The next run sends these records again.\n", term::cross(),
                    *stats.state_not_saved));
  }
  // SIZE_MAX means no limit: a backfill lists every error, where the export summary stops after
  // ten.
  print_error_block(stats, SIZE_MAX);
  out("\n");
}

void print_export_banner(const std::string& output) {
  banner("\u2501\u2501\u2501 tidewright export \u2501\u2501\u2501");
  out(fmt::format("  Output: {}\n\n", output));
}

void print_export_summary(const BackfillStats& stats, bool complete) {
  // These ticks depend on neither `complete` nor the errors; the export names the tables that
  // failed in lines of its own after this summary.
  for (const auto& topic : stats.topics) out(fmt::format("  {} {}\n", term::tick(), topic));
  out("\n");
  if (complete) out(fmt::format("  {} Export complete:\n", term::tick()));
  else out(fmt::format("  {} Export failed:\n", term::cross()));
  out(fmt::format("    Records:  {}\n", term::cyan(std::to_string(stats.records))));
  out(fmt::format("    Time:     {:.1f}s\n", stats.elapsed_secs));
  print_error_block(stats, 10);
}

// Prints the path as given without looking at the disk: the export calls this before its files are
// moved to the output folder.
void print_manifest_line(const std::filesystem::path& manifest, std::size_t tables) {
  out(fmt::format("\n  Manifest: {} ({} tables)\n", manifest.string(), tables));
}

void print_materializing_line() { out("\n  Materializing analytical tables...\n"); }

void print_analytics_outcome(const plat::Result<std::size_t>& outcome) {
  if (outcome) out(fmt::format("  {} {} analytical tables materialized\n", term::tick(), *outcome));
  else if (outcome.error().kind() == plat::ErrorKind::NotFound)
    out(fmt::format("  {} Analytical tables skipped: {}\n", term::warn_mark(), outcome.error().message()));
  else out(fmt::format("  {} Analytical tables failed: {}\n", term::cross(), outcome.error().message()));
}

void print_provision_report(const ProvisionReport& report) {
  out("\nProvisioning Report:\n");
  if (report.polytarn_created) out(fmt::format("  Polytarn created: {}\n", *report.polytarn_created));
  out(fmt::format("  Tables created: {}\n", bracketed(report.tables_created)));
  // Left out when nothing was skipped, whereas the created and FTS lines are always printed, as
  // "[]" when empty.
  if (!report.tables_skipped.empty()) {
    out(fmt::format("  Tables skipped (already exist): {}\n", bracketed(report.tables_skipped)));
  }
  out(fmt::format("  Quarrix FTS enabled: {}\n", bracketed(report.fts_enabled)));
  for (const auto& [table, message] : report.errors) spdlog::error("  Error for {}: {}", table, message);
}

plat::Status print_status_report(const Config& config) {
  auto state = BackfillState::load(state_file_path());
  if (!state) return plat::fail(state.error());
  // The whole report is gathered in one string and written by a single call at the end.
  std::string text = "Backfill State:\n";
  text += fmt::format("  Topics tracked: {}\n", state->topics.size());
  for (const auto& [topic, t] : state->topics) {
    std::uint64_t bytes = 0;
    // Sums the stored offsets, not the file sizes: two files at 1048576 and 524288 show as "2
    // files, 1.5 MB".
    for (const auto& [file, offset] : t.file_offsets) bytes += offset;
    text += fmt::format("  {} \u2014 {} files, {} MB, complete: {}\n", topic, t.file_offsets.size(), megabytes(bytes),
                        t.backfill_complete ? "true" : "false");
  }
  text += "\nConfig:\n";
  text += fmt::format("  Vesperline URL: {}\n", config.server.vesperline_url);
  text += fmt::format("  PGWire: {}\n", config.server.pgwire);
  text += fmt::format("  Hooks port: {}\n", config.collector.hooks_port);
  text += fmt::format("  Claude dir: {}\n", config.watcher.claude_dir);
  text += fmt::format("  Codex dir: {} ({})\n", config.watcher.codex_dir,
                      path_exists(config.watcher.codex_dir) ? "found" : "not present");
  text += fmt::format("  User ID: {}\n", config.user.user_id);
  out(text);
  return {};
}

}  // namespace tw
