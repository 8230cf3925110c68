// The commit of an export acts only on what it can prove it wrote: a record of its own making, the
// very files the record names, and nothing of the user's, whatever a record says.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/fs/files.hpp"
#include "platform/fs/folder_fd.hpp"
#include "platform/testing/temp_dir.hpp"
#include "tidewright/src/export/export_commit.hpp"

namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& path) { return plat::read_file(path).value_or("<none>"); }

// Every file of the folder with its bytes (folders aside).
std::map<std::string, std::string> files_in(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) files[e.path().filename().string()] = read(e.path());
  }
  return files;
}

nlohmann::json identity(const fs::path& path, const std::string& name) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return {{"name", name},
          {"device", st.st_dev},
          {"inode", st.st_ino},
          {"changed", st.st_ctim.tv_sec * 1'000'000'000 + st.st_ctim.tv_nsec}};
}

std::string manifest_of(std::initializer_list<const char*> tables) {
  return nlohmann::json{{"format", "parquet"}, {"tables", tables}}.dump();
}

// An output folder with an earlier export of two tables and a file of the user's, and the work
// folder with a run folder holding a new export of one table.
class ExportCommit : public ::testing::Test {
 protected:
  plat::testing::TempDir dir;
  fs::path output = dir / "out";
  fs::path work = output / ".tidewright-export";
  fs::path run = work / "run-12";
  plat::UniqueFd output_fd, work_fd, run_fd;

  void SetUp() override {
    fs::create_directories(run);
    ASSERT_TRUE(plat::write_file(output / "manifest.json", manifest_of({"claude_prompts", "claude_tasks"})));
    ASSERT_TRUE(plat::write_file(output / "claude_prompts.parquet", "old prompts"));
    ASSERT_TRUE(plat::write_file(output / "claude_tasks.parquet", "old tasks"));
    ASSERT_TRUE(plat::write_file(output / "notes.parquet", "mine"));
    ASSERT_TRUE(plat::write_file(run / "manifest.json", manifest_of({"claude_prompts"})));
    ASSERT_TRUE(plat::write_file(run / "claude_prompts.parquet", "new prompts"));
    output_fd = plat::UniqueFd(::open(output.c_str(), O_RDONLY | O_DIRECTORY));
    work_fd = plat::UniqueFd(::open(work.c_str(), O_RDONLY | O_DIRECTORY));
    run_fd = plat::UniqueFd(::open(run.c_str(), O_RDONLY | O_DIRECTORY));
  }

  tw::CommitPlan plan() {
    auto planned = tw::plan_commit(output_fd.get(), run_fd.get(), "run-12", output);
    EXPECT_TRUE(planned) << planned.error().chain();
    return planned.value_or(tw::CommitPlan{});
  }
};

}  // namespace

// A record is carried out only when an export could have written it: a run folder of the export's
// own name and only the names an export writes, each with the file it is. Anything else is refused,
// naming the record and what to do; a record written by the export reads back as written.
TEST_F(ExportCommit, OnlyARecordAnExportCouldHaveWrittenIsActedOn) {
  const nlohmann::json manifest = identity(run / "manifest.json", "manifest.json");
  const nlohmann::json prompts = identity(run / "claude_prompts.parquet", "claude_prompts.parquet");
  const nlohmann::json notes = identity(output / "notes.parquet", "notes.parquet");
  const std::pair<nlohmann::json, std::string> refused[] = {
      {{{"drop", {"notes.txt"}}, {"put", {"plan.md", "manifest.json"}}, {"run", "run-1"}},
       "an entry of its \"put\" list is not a file as an export names one"},
      {{{"drop", {notes}}, {"put", {prompts, manifest}}, {"run", "run-12"}},
       "it names notes.parquet, which is not a file an export writes"},
      {{{"drop", nlohmann::json::array()}, {"put", {identity(output / "notes.parquet", "plan.md"), manifest}},
        {"run", "run-12"}},
       "it names plan.md, which is not a file an export writes"},
      {{{"drop", nlohmann::json::array()}, {"put", {prompts, manifest}}, {"run", "../elsewhere"}},
       "it names no run folder of an export"},
      {{{"drop", nlohmann::json::array()}, {"put", {prompts, manifest}}, {"run", "run-"}},
       "it names no run folder of an export"},
      {{{"drop", nlohmann::json::array()}, {"put", {manifest, prompts}}, {"run", "run-12"}},
       "it does not end with putting manifest.json in place"},
      {{{"drop", nlohmann::json::array()}, {"put", {prompts, prompts, manifest}}, {"run", "run-12"}},
       "it names claude_prompts.parquet twice"},
      {{{"drop", {prompts}}, {"put", {prompts, manifest}}, {"run", "run-12"}},
       "it both removes and puts claude_prompts.parquet"},
      {{{"put", {prompts, manifest}}, {"run", "run-12"}}, "it has no \"drop\" list"},
      {"not a record", "it is not a JSON object"},
  };
  const auto before = files_in(output);
  for (const auto& [record, why] : refused) {
    SCOPED_TRACE(record.dump());
    ASSERT_TRUE(plat::write_file(work / "commit", record.is_string() ? record.get<std::string>() : record.dump()));
    auto read_back = tw::read_commit_record(work_fd.get(), work);
    ASSERT_FALSE(read_back);
    EXPECT_EQ(read_back.error().message(),
              (work / "commit").string() + " is not a commit record an export wrote (" + why +
                  "), so the export does not act on it; delete it (rm '" + (work / "commit").string() +
                  "') and export again");
    EXPECT_EQ(read_back.error().kind(), plat::ErrorKind::InvalidInput);
  }
  EXPECT_EQ(files_in(output), before);

  const tw::CommitPlan planned = plan();
  const auto written = tw::write_commit_record(work_fd.get(), planned, work);
  ASSERT_TRUE(written);
  EXPECT_TRUE(written.in_place);
  auto read_back = tw::read_commit_record(work_fd.get(), work);
  ASSERT_TRUE(read_back && *read_back);
  EXPECT_EQ(**read_back, planned);
  EXPECT_FALSE(fs::exists(work / "commit.tmp"));
}

// The commit removes the earlier export's files it planned to, and only while each is the very file
// it planned for: a file the user put at such a name in the meantime stays. Entries the earlier
// manifest lists under names an export does not write are never the export's.
TEST_F(ExportCommit, ACommitActsOnlyOnTheFilesItNames) {
  ASSERT_TRUE(plat::write_file(output / "manifest.json", manifest_of({"claude_prompts", "claude_tasks", "notes"})));
  const tw::CommitPlan planned = plan();
  std::vector<std::string> dropped;
  for (const auto& file : planned.drop) dropped.push_back(file.name);
  EXPECT_EQ(dropped, (std::vector<std::string>{"manifest.json", "claude_tasks.parquet"}));

  fs::remove(output / "claude_tasks.parquet");
  ASSERT_TRUE(plat::write_file(output / "claude_tasks.parquet", "the user's own, written since"));
  ASSERT_TRUE(tw::write_commit_record(work_fd.get(), planned, work));
  auto done = tw::carry_out_commit(output_fd.get(), work_fd.get(), planned, output, work);
  ASSERT_TRUE(done) << done.error().chain();
  EXPECT_EQ(done->outcome, tw::CommitOutcome::PutInPlace);
  EXPECT_EQ(files_in(output), (std::map<std::string, std::string>{
                                  {"claude_prompts.parquet", "new prompts"},
                                  {"claude_tasks.parquet", "the user's own, written since"},
                                  {"manifest.json", manifest_of({"claude_prompts"})},
                                  {"notes.parquet", "mine"}}));
  EXPECT_FALSE(fs::exists(work / "commit"));
  EXPECT_FALSE(fs::exists(run));

  // Carried out again (a run that ended before removing the record): nothing left to do.
  ASSERT_TRUE(tw::write_commit_record(work_fd.get(), planned, work));
  auto again = tw::carry_out_commit(output_fd.get(), work_fd.get(), planned, output, work);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->outcome, tw::CommitOutcome::AlreadyInPlace);
  EXPECT_EQ(files_in(output).at("manifest.json"), manifest_of({"claude_prompts"}));
}

// A commit is finished only from a whole run folder: one that lost a file it names (not put in place
// either) has its record dropped and its run folder removed, and the output folder stays as it was.
TEST_F(ExportCommit, ARecordWhoseRunFolderLostAFileIsDroppedAndTheFolderKeptAsItWas) {
  const tw::CommitPlan planned = plan();
  ASSERT_TRUE(tw::write_commit_record(work_fd.get(), planned, work));
  fs::remove(run / "claude_prompts.parquet");
  const auto before = files_in(output);
  auto done = tw::carry_out_commit(output_fd.get(), work_fd.get(), planned, output, work);
  ASSERT_TRUE(done) << done.error().chain();
  EXPECT_EQ(done->outcome, tw::CommitOutcome::Dropped);
  EXPECT_EQ(done->missing, std::vector<std::string>{"claude_prompts.parquet"});
  EXPECT_EQ(files_in(output), before);
  EXPECT_FALSE(fs::exists(work / "commit"));
  EXPECT_FALSE(fs::exists(run));
}

// Every entry in the way of the new export's files is named in one refusal, with what to do.
TEST_F(ExportCommit, EveryEntryInTheWayIsNamedAtOnce) {
  ASSERT_TRUE(plat::write_file(run / "manifest.json", manifest_of({"claude_prompts", "claude_tasks"})));
  ASSERT_TRUE(plat::write_file(run / "claude_tasks.parquet", "new tasks"));
  fs::remove(output / "manifest.json");
  fs::create_directory(output / "manifest.json");
  auto planned = tw::plan_commit(output_fd.get(), run_fd.get(), "run-12", output);
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().message(),
            "3 entries in " + output.string() +
                " are at names the export writes, and no manifest.json of an earlier export lists them, so the "
                "export leaves them alone: claude_prompts.parquet, claude_tasks.parquet, manifest.json (a folder). "
                "Move them away or delete them, then export again (tables of an earlier export whose "
                "manifest.json was removed can simply be deleted)");
}
