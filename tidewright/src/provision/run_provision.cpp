/*
 * Provisions a server over two PostgreSQL connections used one after the other. The first creates
 * the catalog; the second attaches it, makes it current with USE and then sends the table and
 * full-text statements. USE has to come before those, because they name no catalog and so act on
 * the current one. A failed connection or a failed USE ends the run, while a refused table or
 * full-text statement is noted in the ProvisionReport and the next one is sent. provision_outcome
 * later turns that report into a status.
 */
#include "tidewright/src/provision/run_provision.hpp"

#include <set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "tidewright/src/provision/pg_connection.hpp"
#include "tidewright/src/provision/provision_statements.hpp"
#include "tidewright/src/tables/table_catalog.hpp"

namespace tw {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

plat::Result<std::unique_ptr<PgConnection>> open(const std::string& connection_string, const PgLimits& limits) {
  auto conn = PgConnection::connect(connection_string, limits);
  if (conn) spdlog::info("PGWire connected");
  return conn;
}

// The topic tables already in the current schema, to tell new tables from ones that were there;
// empty when the server cannot say (then only its answers to CREATE tell). Other names are not kept.
std::set<std::string> existing_tables(PgConnection& conn) {
  // Topics are written with a dot but listed by the server under their SQL name, so they are
  // converted before comparing: "claude.tasks" is looked up as "claude_tasks".
  std::set<std::string> topic_tables;
  for (const auto& topic : TOPIC_ORDER) topic_tables.insert(sql_table_name(topic.topic));
  std::set<std::string> names;
  auto listed = conn.execute(std::string(existing_tables_query()), [&](const std::vector<std::string_view>& row) {
    if (row.empty()) return;
    if (auto found = topic_tables.find(std::string(row.front())); found != topic_tables.end()) names.insert(*found);
  });
  // The callback may have taken some rows before the query failed, and half a list would mark the
  // remaining tables as new, so it is dropped whole.
  if (!listed) names.clear();
  return names;
}

}  // namespace

plat::Result<ProvisionReport> run_provision(const std::string& connection_string, const std::string& polytarn,
                                            bool skip_polytarn, const PgLimits& limits) {
  if (!is_plain_identifier(polytarn)) {
    return plat::fail(fmt::format("Invalid polytarn name '{}': use letters, digits and underscores, beginning with a "
                                  "letter or underscore (at most 63 characters)",
                                  polytarn),
                      plat::ErrorKind::InvalidInput);
  }
  ProvisionReport report;
  auto first = open(connection_string, limits);
  if (!first) return plat::fail(first.error());
  if (!skip_polytarn) {
    spdlog::info("Creating polytarn '{}'...", polytarn);
    auto created = (*first)->execute(create_polytarn_statement(polytarn));
    if (created) {
      spdlog::info("Polytarn '{}' created", polytarn);
      // Set only here: it stays empty when the catalog was there already, when creation was
      // refused and when skip_polytarn is set.
      report.polytarn_created = polytarn;
    } else if (contains(created.error().message(), "already exists") ||
               contains(created.error().message(), "duplicate")) {
      spdlog::info("Polytarn '{}' already exists", polytarn);
    } else {
      spdlog::warn("Polytarn creation: {}", created.error().message());
    }
  }

  spdlog::info("Reconnecting to vend credentials for new catalog...");
  // Destroys the first connection before the second one opens. This happens with skip_polytarn
  // too, so a run that gets past here takes two connections.
  first->reset();
  auto conn = open(connection_string, limits);
  if (!conn) return plat::fail(conn.error());
  PgConnection& pg = **conn;

  spdlog::info("Attaching polytarn...");
  if (auto attached = pg.execute(attach_polytarn_statement(polytarn)); attached) {
    spdlog::info("Polytarn attached");
  } else if (contains(attached.error().message(), "already")) {
    spdlog::info("Polytarn already attached");
  } else {
    spdlog::warn("Attach: {}", attached.error().message());
  }

  // Creating and attaching may fail with a mere warning because this statement decides: without a
  // current catalog the tables would have no proper place to go.
  if (auto used = pg.execute(use_polytarn_statement(polytarn)); !used) {
    spdlog::error("USE failed: {}", used.error().message());
    return plat::fail("Failed to USE polytarn: " + used.error().message());
  }
  spdlog::info("Using {}.main", polytarn);

  // Must be read before the first CREATE, or tables made by this run would count as old ones.
  const auto existing = existing_tables(pg);
  for (const auto& [topic, ddl] : idempotent_table_ddls()) {
    const std::string table = sql_table_name(topic);
    spdlog::info("Creating table {}...", table);
    auto created = pg.execute(ddl);
    if (created) {
      // With IF NOT EXISTS the CREATE succeeds for an old table as well, so success alone does not
      // mean new: either the earlier listing or a notice marks the table as skipped.
      bool was_there = existing.count(table) > 0;
      for (const auto& notice : created->notices) was_there = was_there || contains(notice, "already exists");
      (was_there ? report.tables_skipped : report.tables_created).push_back(table);
    } else if (contains(created.error().message(), "already exists")) {
      report.tables_skipped.push_back(table);
    } else {
      report.errors.emplace_back(table, created.error().message());
    }
  }

  for (const auto& [topic, statement] : text_index_statements()) {
    const std::string table = sql_table_name(topic);
    spdlog::info("Enabling Quarrix FTS for {}...", table);
    if (auto enabled = pg.execute(statement); enabled) {
      report.fts_enabled.push_back(table);
    } else {
      // The suffix tells a failed setting from a failed CREATE of the same table, as this loop
      // also runs for tables that could not be created.
      report.errors.emplace_back(table + "_quarrix", enabled.error().message());
    }
  }
  return report;
}

plat::Status provision_outcome(const ProvisionReport& report) {
  if (report.errors.empty()) return {};
  return plat::fail(fmt::format("Provisioning finished with {} failed statement{}", report.errors.size(),
                                report.errors.size() == 1 ? "" : "s"));
}

}  // namespace tw
