/*
 * Checks the steps that turn an index location into a cache key: hashing, splitting S3 URLs,
 * identifying credentials and canonicalizing local paths. The hash is compared with a live python3
 * process, so that test needs python3 on the search path. The key tests build option sets that
 * differ in one respect and check whether the keys or identities differ too.
 */
#include "quarrix-extension/quarrix-client/src/cache/index_location.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quarrix::client {
namespace {

namespace fs = std::filesystem;

// Bytes are read as unsigned char because a negative char such as 0x80 would widen to ffffff80,
// and the three-byte buffer would keep only its first two digits.
std::string hex_of(std::string_view bytes) {
  std::string out;
  char buf[3];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// Python 3.11 hashes non-empty bytes with SipHash-1-3; PYTHONHASHSEED=0 makes both keys zero.
std::int64_t python_hash(std::string_view bytes) {
  // Passing the bytes as hex keeps NULs, quotes and other shell characters out of the command
  // line.
  const std::string cmd = "PYTHONHASHSEED=0 python3 -c 'import sys; print(hash(bytes.fromhex(sys.argv[1])))' " +
                          hex_of(bytes);
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run python3");
  char line[64] = {};
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  // A missing python3 shows up here rather than at popen, which succeeds as soon as the shell
  // starts.
  if (!got) throw std::runtime_error("python3 gave no output");
  return std::stoll(line);
}

TEST(SipHash, MatchesPythonBytesHash) {
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
  // Lengths 7 and 8 lie on either side of SipHash's eight-byte word, covering a partial final
  // block and a full one.
  const std::vector<std::string> inputs = {"a", "hello", std::string(7, '\0'), std::string(8, '\xff'),
                                           "s3 key id\xff" "secret\xff", all_bytes};
  for (const auto& input : inputs) {
    // Python prints the hash as a signed number, hence the cast.
    EXPECT_EQ(static_cast<std::int64_t>(siphash13_zero_key(input)), python_hash(input)) << hex_of(input);
  }
}

TEST(ParseS3Url, Table) {
  struct Case {
    const char* location;
    std::optional<S3Url> expected;
  };
  const std::vector<Case> cases = {
      {"s3://bucket/key", S3Url{"bucket", "key"}},
      {"s3://b/dir/sub/x.bundle", S3Url{"b", "dir/sub/x.bundle"}},
      {"s3://b//k", S3Url{"b", "/k"}},
      {"s3://b/", std::nullopt},
      {"s3:///k", std::nullopt},
      {"s3://bucket", std::nullopt},
      {"s3://", std::nullopt},
      {"S3://bucket/key", std::nullopt},
      {"s3:/bucket/key", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_s3_url(c.location), c.expected) << c.location;
}

// Key ID and region are fixed, so two calls with different arguments differ in the secret alone.
S3ClientOptions some_options(std::string secret) {
  S3ClientOptions o;
  o.key_id = plat::SecretString("AKID");
  o.secret = plat::SecretString(std::move(secret));
  o.region = "us-east-1";
  return o;
}

TEST(IndexCacheKey, S3KeysSeparateCredentials) {
  const std::string loc = "s3://bucket/idx.bundle";
  auto plain = index_cache_key(loc, std::nullopt);
  auto with = index_cache_key(loc, some_options("one"));
  auto other = index_cache_key(loc, some_options("two"));
  ASSERT_TRUE(plain && with && other);
  EXPECT_EQ(*plain, loc);
  // The location has 22 characters, "_cred_" has 6 and the identity 16, giving 44.
  EXPECT_EQ(with->size(), loc.size() + 6 + 16);
  EXPECT_EQ(with->substr(0, loc.size() + 6), loc + "_cred_");
  EXPECT_NE(*with, *other);
  EXPECT_EQ(*with, *index_cache_key(loc, some_options("one")));
  EXPECT_EQ(with->find("one"), std::string::npos);
  EXPECT_TRUE(is_key_of_location(*plain, loc));
  EXPECT_TRUE(is_key_of_location(*with, loc));
  EXPECT_FALSE(is_key_of_location(loc + "x", loc));
  // A suffix of the wrong length is not taken for a credentialed variant.
  EXPECT_FALSE(is_key_of_location(loc + "_cred_12", loc));

  // Every setting takes part, and an absent setting differs from an empty one.
  auto base = some_options("s");
  auto token = base;
  token.session_token = plat::SecretString("");
  auto ssl = base;
  ssl.use_ssl = false;
  EXPECT_NE(credential_identity(base), credential_identity(token));
  EXPECT_NE(credential_identity(base), credential_identity(ssl));
  // Field boundaries are marked: moving a byte from one field to the next changes the identity.
  auto shifted = base;
  // Both pairs join to "AKIDs", so hashing the fields without separators would give equal
  // identities.
  shifted.key_id = plat::SecretString("AKI");
  shifted.secret = plat::SecretString("Ds");
  EXPECT_NE(credential_identity(base), credential_identity(shifted));
}

TEST(IndexCacheKey, LocalPaths) {
  // The process id keeps test runs going on at the same time out of each other's folders.
  const fs::path dir = fs::temp_directory_path() / ("index-key-test-" + std::to_string(::getpid()));
  fs::create_directories(dir / "idx");
  const auto absolute = index_cache_key((dir.string() + "//./idx/"), std::nullopt);
  const auto relative = index_cache_key(fs::relative(dir / "idx").string(), some_options("x"));
  ASSERT_TRUE(absolute && relative);
  EXPECT_EQ(*absolute, *relative);  // local keys never get the credential part
  // Has to run before the folder is removed, since fs::canonical fails on a path that does not
  // exist.
  EXPECT_EQ(*absolute, fs::canonical(dir / "idx").string());
  fs::remove_all(dir);

  // An upper-case scheme is a local path, which does not exist.
  auto upper = index_cache_key("S3://x", std::nullopt);
  ASSERT_FALSE(upper);
  // rfind with position 0 is a prefix test; the system's own error text after it is left open.
  EXPECT_EQ(upper.error().message().rfind("cannot canonicalize path \"S3://x\": ", 0), 0u) << upper.error().message();

  // The bare scheme passes unchanged; the open refuses it later.
  EXPECT_EQ(*index_cache_key("s3://", std::nullopt), "s3://");

  auto bad = index_cache_key("bad\xff", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("path contains invalid UTF-8: ", 0), 0u);
}

}  // namespace
}  // namespace quarrix::client
