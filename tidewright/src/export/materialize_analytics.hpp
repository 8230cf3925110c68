#pragma once
// The export's analytical step: runs the outside `duckdb` program on the generated script, which
// enriches the directory's base tables and adds the analytical ones, then lists the new tables in
// manifest.json.

#include <array>
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "platform/error/error.hpp"

namespace tw {

// The base tables the script reads; each must have its "<table>.parquet".
inline constexpr std::array<std::string_view, 5> kAnalyticsInputTables = {
    "claude_conversations", "claude_tool_calls", "claude_sessions", "claude_file_edits", "claude_subagents"};

// The tables the script adds, in the order they are added to the manifest.
inline constexpr std::array<std::string_view, 5> kAnalyticsOutputTables = {
    "v_session_gaps", "v_session_tool_phases", "v_session_quality", "user_directory", "model_prices"};

inline constexpr std::string_view kAnalyticsScriptName = "_analytic.sql";

// The memory the engine may use for the analytical step; beyond it, it spills to a folder of its own
// inside `dir` (removed when the program ends).
inline constexpr std::string_view kAnalyticsMemoryLimit = "256MB";
inline constexpr std::string_view kAnalyticsSpillFolder = ".analytics-spill";

// Succeeds with 3 (the analytical tables proper). Fails with "duckdb CLI not found on PATH" or
// "Required table <table>.parquet not found in <dir>" (both of kind NotFound: there is nothing to
// run or nothing to run on), the system's message when the script cannot be written or the program
// started, "DuckDB failed: " and the program's standard error, or, when the tables were made but
// manifest.json could not be updated to list them, a message saying so (of kind Io: the export then
// has tables its manifest does not list). Messages name `dir` as `shown_dir`
// when that is given (the folder the user asked for rather than where the files are built).
plat::Result<std::size_t> materialize_analytics(const std::filesystem::path& dir,
                                                const std::filesystem::path& shown_dir = {});

}  // namespace tw
