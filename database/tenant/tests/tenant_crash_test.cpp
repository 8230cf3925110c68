// A tenant's tables survive a crash before any checkpoint: its main schema reaches the WAL.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "duckdb.hpp"
#include "platform/testing/temp_dir.hpp"

namespace duckdb {
namespace {

TEST(TenantCrash, ReopenReplaysTheTenantSchema) {
  plat::testing::TempDir dir;
  const std::string path = (dir / "tenant.duckdb").string();

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // the child never returns to the test runner: it dies by SIGKILL before any checkpoint
    DuckDB db(path);
    Connection admin(db);
    admin.Query("SET checkpoint_threshold = '10GB'");
    Connection con(db);
    auto check = [](unique_ptr<MaterializedQueryResult> result) {
      if (result->HasError()) _exit(3);
    };
    check(con.Query("SET vesperline.tenant_id = 'acme'"));
    check(con.Query("CREATE TABLE \"__VQ_uacme__main\".t(i INTEGER)"));
    check(con.Query("INSERT INTO \"__VQ_uacme__main\".t VALUES (1), (2)"));
    kill(getpid(), SIGKILL);
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
  ASSERT_EQ(WTERMSIG(status), SIGKILL);

  DuckDB db(path);
  Connection con(db);
  auto result = con.Query("SELECT sum(i) FROM \"__VQ_uacme__main\".t");
  ASSERT_FALSE(result->HasError()) << result->GetError();
  EXPECT_EQ(result->GetValue(0, 0).ToString(), "3");
}

}  // namespace
}  // namespace duckdb
