/*
 * Checks read_endpoint_file against real files in a temporary directory, and data_dir against the
 * environment. Most fixture tests write a file and compare outcome(), which is "ok" or the error
 * message. The fixture starts from owner-only rights, so a test that changes one right, owner or
 * byte sees the effect of that change alone. The DataDir test alters the environment of the whole
 * process and puts it back at the end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "agent-memory/src/endpoint_discovery.hpp"
#include "test_process.hpp"

namespace agent_memory {
namespace {

namespace fs = std::filesystem;

// 64 hexadecimal digits, the accepted form; the refused tokens below have 63 or 65 characters or
// contain a "g".
const std::string kToken(64, 'a');

// The port is inserted as raw text, so "80.0" reaches the reader as a JSON number, not a string.
// `extra` follows the token and must bring its own leading comma.
std::string endpoint_json(std::string_view port = "4000", std::string_view token = kToken,
                          std::string_view extra = "") {
  return std::string(R"({"protocol_version":1,"host":"127.0.0.1","port":)") + std::string(port) +
         R"(,"process_id":77,"token":")" + std::string(token) + "\"" + std::string(extra) + "}";
}

class EndpointFile : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir.path() / "agent-memory");
    // Set explicitly because the umask may leave the new directory writable by the group, which
    // the reader refuses.
    fs::permissions(dir.path() / "agent-memory", fs::perms::owner_all);
  }
  fs::path file() const { return endpoint_file_path(dir.path()); }
  void write(std::string_view bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // it is read.
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << bytes;
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
  }
  std::string outcome() {
    auto r = read_endpoint_file(dir.path());
    return r ? "ok" : r.error().message();
  }
  testing::TempDir dir;
};

TEST_F(EndpointFile, ReadsAValidFile) {
  // The highest port and upper-case digits, both at the edge of what is accepted.
  write(endpoint_json("65535", std::string(64, 'F')));
  auto r = read_endpoint_file(dir.path());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->port, 65535);
  EXPECT_EQ(r->process_id, 77u);
  EXPECT_EQ(r->token, std::string(64, 'F'));
}

TEST_F(EndpointFile, MissingFileOrDirectory) {
  // SetUp made the directory but no file; the second path lacks the directory as well. Both count
  // as no app rather than as a bad endpoint.
  EXPECT_EQ(outcome(), "agent-memory app unavailable");
  EXPECT_EQ(read_endpoint_file(dir.path() / "nowhere").error().message(), "agent-memory app unavailable");
}

TEST_F(EndpointFile, SymlinkDirectoryAndFifoAreRefused) {
  // The link's target holds valid content, so the refusal can only come from the link itself.
  const fs::path real = dir.path() / "real.json";
  std::ofstream(real) << endpoint_json();
  fs::create_symlink(real, file());
  EXPECT_EQ(outcome(), "invalid agent-memory endpoint");
  fs::remove(file());
  fs::create_directory(file());
  EXPECT_EQ(outcome(), "invalid agent-memory endpoint");
  fs::remove(file());
  // Nobody writes to this FIFO, so a reader that opened it in blocking mode would hang here
  // instead of returning an error.
  ASSERT_EQ(mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(outcome(), "invalid agent-memory endpoint");
}

TEST_F(EndpointFile, SizeBounds) {
  write("");
  EXPECT_EQ(outcome(), "invalid agent-memory endpoint");
  std::string json = endpoint_json();
  // Trailing spaces are valid JSON, so the two files differ only in size: 4096 bytes pass, 4097
  // don't.
  write(json + std::string(4096 - json.size(), ' '));
  EXPECT_EQ(outcome(), "ok");
  write(json + std::string(4097 - json.size(), ' '));
  EXPECT_EQ(outcome(), "invalid agent-memory endpoint");
}

TEST_F(EndpointFile, ContentRules) {
  // Surrounding white space is accepted, but not a byte order mark, trailing text, an extra or
  // repeated member, or an array in place of the object. The row with version 2 also has a wrong
  // host and still expects the version message, which pins the version check ahead of the host
  // check.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\xEF\xBB\xBF" + endpoint_json(), "invalid agent-memory endpoint"},
      {" \r\n\t" + endpoint_json() + "\n", "ok"},
      {endpoint_json() + "x", "invalid agent-memory endpoint"},
      {R"({"protocol_version":1,"host":"localhost","port":1,"process_id":1,"token":")" + kToken + "\"}",
       "invalid agent-memory endpoint"},
      {R"({"protocol_version":1,"host":"127.0.0.1 ","port":1,"process_id":1,"token":")" + kToken + "\"}",
       "invalid agent-memory endpoint"},
      {endpoint_json("0"), "invalid agent-memory endpoint"},
      {endpoint_json("65536"), "invalid agent-memory endpoint"},
      {endpoint_json("80.0"), "invalid agent-memory endpoint"},
      {R"({"protocol_version":1,"host":"127.0.0.1","port":1,"process_id":0,"token":")" + kToken + "\"}",
       "invalid agent-memory endpoint"},
      {R"({"protocol_version":2,"host":"localhost","port":1,"process_id":1,"token":")" + kToken + "\"}",
       "unsupported agent-memory transport version"},
      {endpoint_json("1", std::string(63, 'a')), "invalid agent-memory endpoint credential"},
      {endpoint_json("1", std::string(65, 'a')), "invalid agent-memory endpoint credential"},
      {endpoint_json("1", std::string(63, 'a') + "g"), "invalid agent-memory endpoint credential"},
      {R"({"protocol_version":1,"host":"127.0.0.1","port":1,"process_id":1})", "invalid agent-memory endpoint"},
      {endpoint_json("1", kToken, R"(,"extra":1)"), "invalid agent-memory endpoint"},
      {endpoint_json("1", kToken, R"(,"port":2)"), "invalid agent-memory endpoint"},
      {"[1,\"127.0.0.1\",1,1,\"" + kToken + "\"]", "invalid agent-memory endpoint"},
  };
  for (const auto& [bytes, expected] : cases) {
    write(bytes);
    EXPECT_EQ(outcome(), expected) << bytes;
  }
}

TEST_F(EndpointFile, RefusesFilesAndDirectoriesOthersCanChange) {
  write(endpoint_json());
  ASSERT_EQ(outcome(), "ok");
  // Each step adds one write right, expects a refusal and takes the right away again, so the
  // refusals can't mask one another.
  fs::permissions(file(), fs::perms::group_write, fs::perm_options::add);
  EXPECT_EQ(outcome(), "agent-memory app unavailable");
  fs::permissions(file(), fs::perms::group_write, fs::perm_options::remove);
  fs::permissions(dir.path() / "agent-memory", fs::perms::others_write, fs::perm_options::add);
  EXPECT_EQ(outcome(), "agent-memory app unavailable");
  fs::permissions(dir.path() / "agent-memory", fs::perms::others_write, fs::perm_options::remove);
  fs::permissions(dir.path(), fs::perms::group_write, fs::perm_options::add);
  EXPECT_EQ(outcome(), "agent-memory app unavailable");
  fs::permissions(dir.path(), fs::perms::group_write, fs::perm_options::remove);
  // Accepted again, which shows that the refusals above came from the rights and not from a
  // lasting change.
  ASSERT_EQ(outcome(), "ok");
  if (::getuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
  EXPECT_EQ(outcome(), "agent-memory app unavailable");
  // The file goes back to root first, so the next refusal is due to the directory's owner alone.
  ASSERT_EQ(::chown(file().c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
  EXPECT_EQ(outcome(), "agent-memory app unavailable");
}

TEST(DataDir, EnvironmentOverridesHome) {
  const char* saved = std::getenv("VESPERLINE_DATA_DIR");
  // Copied because the setenv calls below may invalidate the pointer that getenv returned.
  const std::string saved_value = saved != nullptr ? saved : "";
  ::setenv("VESPERLINE_DATA_DIR", "/some/dir/", 1);
  EXPECT_EQ(data_dir(), fs::path("/some/dir/"));
  EXPECT_EQ(endpoint_file_path(data_dir()), fs::path("/some/dir/agent-memory/agent-memory-endpoint-v1.json"));
  ::setenv("VESPERLINE_DATA_DIR", "", 1);
  // An empty value counts as set and gives a path relative to the working directory, not the
  // default.
  EXPECT_EQ(endpoint_file_path(data_dir()), fs::path("agent-memory/agent-memory-endpoint-v1.json"));
  ::setenv("VESPERLINE_DATA_DIR", "bad\xff", 1);
  // A value that isn't valid UTF-8 is ignored, with the same result as the unset variable below.
  EXPECT_EQ(data_dir().filename(), ".vesperline");
  ::unsetenv("VESPERLINE_DATA_DIR");
  EXPECT_EQ(data_dir().filename(), ".vesperline");
  // If the variable was unset at the start, the unsetenv above has already restored that state.
  if (saved != nullptr) ::setenv("VESPERLINE_DATA_DIR", saved_value.c_str(), 1);
}

}  // namespace
}  // namespace agent_memory
