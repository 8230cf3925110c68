#pragma once
// `tidewright provision`: creates the catalog (polytarn), the Claude topic tables and their full-text
// settings on the server over the PostgreSQL wire protocol.

#include <string>

#include "platform/error/error.hpp"
#include "tidewright/src/provision/pg_connection.hpp"
#include "tidewright/src/provision/provision_report.hpp"

namespace tw {

inline constexpr const char* DEFAULT_POLYTARN = "claude_lumen";

// Refuses a catalog name that is not a plain identifier before connecting; fails when a connection
// cannot be made or USE fails; otherwise gathers every statement's outcome into the report. A blocking
// call: run it on a thread of its own. `limits` bound how long and how much the server may answer.
plat::Result<ProvisionReport> run_provision(const std::string& connection_string, const std::string& polytarn,
                                            bool skip_polytarn, const PgLimits& limits = {});

// For the command's exit status after the report was printed: an error when a statement failed.
plat::Status provision_outcome(const ProvisionReport& report);

}  // namespace tw
