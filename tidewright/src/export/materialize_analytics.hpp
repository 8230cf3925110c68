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

// Succeeds with 3 (the analytical tables proper). Fails with "duckdb CLI not found on PATH",
// "Required table <table>.parquet not found in <dir>", the system's message when the script cannot
// be written or the program started, or "DuckDB failed: " and the program's standard error.
plat::Result<std::size_t> materialize_analytics(const std::filesystem::path& dir);

}  // namespace tw
