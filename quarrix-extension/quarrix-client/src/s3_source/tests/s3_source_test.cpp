// S3 sources through the checking front over s3rver: connecting, the failure texts of HEAD and ranged
// reads, the identity that keeps caches of different endpoints, keys and object versions apart, and
// the runtime's faults.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "platform/s3/tests/s3_front.hpp"
#include "platform/testing/temp_dir.hpp"
#include "quarrix-extension/quarrix-client/src/ram_cache/caching_byte_source.hpp"
#include "quarrix-extension/quarrix-client/src/s3_source/s3_source.hpp"
#include "quarrix-extension/quarrix-client/src/s3_source/s3_task.hpp"
#include "quarrix-extension/quarrix-client/src/s3_source/tests/child_test.hpp"
#include "quarrix-extension/quarrix-client/src/s3_source/tests/front_options.hpp"

namespace quarrix::client {
namespace {

namespace front = plat::s3::testing;
using plat::SecretString;

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& v, std::uint64_t start, std::uint64_t end) {
  return {v.begin() + static_cast<std::ptrdiff_t>(start), v.begin() + static_cast<std::ptrdiff_t>(end)};
}

void put(const front::S3Front& f, const std::string& key, const std::vector<std::uint8_t>& data) {
  const plat::s3::S3Client c(*s3_runtime(), f.config());
  auto p = c.put_object(front::kBucket, key, data);
  ASSERT_TRUE(p) << p.error().describe();
}

class S3SourcePeer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GT(front_.port(), 0) << "the S3 front did not start"; }

  std::shared_ptr<S3Source> connect(const std::string& key) {
    auto s = s3_head_object(front::kBucket, key, testing::front_options(front_.port()));
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? *s : nullptr;
  }

  front::S3Front front_;
};

TEST_F(S3SourcePeer, ConnectsWithOneHeadAndReadsRanges) {
  const auto data = random_bytes(300000, 1);
  put(front_, "dir/a b+c.bundle", data);
  front_.reset();
  const auto source = connect("dir/a b+c.bundle");
  ASSERT_TRUE(source);
  EXPECT_EQ(front_.requests(), 1);
  EXPECT_EQ(source->len(), data.size());
  EXPECT_EQ(source->debug_text(), "S3Source(s3://bkt/dir/a b+c.bundle, 300000 bytes)");

  const std::uint64_t len = data.size();
  struct Case {
    std::uint64_t start, end;
    std::string range;
  } cases[] = {{0, 1, "bytes=0-0"},
               {len - 4096, len, "bytes=295904-299999"},
               {70000, 70001, "bytes=70000-70000"}};
  for (const auto& c : cases) {
    auto r = source->read_range(c.start, c.end);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, slice(data, c.start, c.end)) << c.range;
    EXPECT_EQ(front_.last_header("range"), c.range);
    EXPECT_EQ(front_.last_header("if-match"), source->etag());
  }
  const int before = front_.requests();
  for (std::uint64_t at : {std::uint64_t{0}, std::uint64_t{7}, len}) {
    auto r = s3_get_range(*source, at, at);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
  }
  EXPECT_EQ(front_.requests(), before) << "an empty range sends nothing";
}

// The exact HEAD texts: the settings summary in brackets, the class, then the causes; never a secret.
TEST_F(S3SourcePeer, HeadFailuresNameTheObjectAndTheSettings) {
  put(front_, "present", random_bytes(10, 2));
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(front_.port());
  // The process's own, valid keys: options must never fall back to them.
  plat::testing::ScopedEnv id("AWS_ACCESS_KEY_ID", front::kKeyId);
  plat::testing::ScopedEnv secret("AWS_SECRET_ACCESS_KEY", front::kSecret);
  plat::testing::ScopedEnv region("AWS_REGION", "us-east-1");
  plat::testing::ScopedEnv url("AWS_ENDPOINT_URL", endpoint);
  plat::testing::ScopedEnv profile("AWS_PROFILE", std::nullopt);

  auto bare = [&] {
    S3ClientOptions o;  // as a secret with only keys gives them: no region, endpoint or token
    o.key_id = SecretString(front::kKeyId);
    o.secret = SecretString("not-the-secret");
    return o;
  };
  auto token = bare();
  token.session_token = SecretString("");
  struct Case {
    std::string key;
    std::optional<S3ClientOptions> options;
    std::string head;
    std::string cause;
  } cases[] = {
      {"missing", std::nullopt,
       "S3 HEAD failed for bucket=bkt key=missing [config=env-default]: service error | caused by: ",
       "NotFound: Not Found (HTTP 404)"},
      {"present", bare(),
       "S3 HEAD failed for bucket=bkt key=present [region=us-east-1 endpoint=(none) has_key=true "
       "has_session_token=false]: service error | caused by: ",
       "Forbidden: Forbidden (HTTP 403)"},
      {"present", token,
       "S3 HEAD failed for bucket=bkt key=present [region=us-east-1 endpoint=(none) has_key=true "
       "has_session_token=true]: service error | caused by: ",
       "Forbidden: Forbidden (HTTP 403)"},
  };
  for (const auto& c : cases) {
    auto s = s3_head_object(front::kBucket, c.key, c.options);
    ASSERT_FALSE(s) << c.key;
    EXPECT_EQ(s.error().kind(), IoErrorKind::Other);
    const std::string& text = s.error().message();
    EXPECT_EQ(text.substr(0, c.head.size()), c.head) << text;
    EXPECT_EQ(text.substr(c.head.size(), c.cause.size()), c.cause) << text;
    for (const char* hidden : {front::kSecret, "not-the-secret", "CanonicalRequest"}) {
      EXPECT_EQ(text.find(hidden), std::string::npos) << text;
    }
  }
  // The environment's chain alone does connect.
  EXPECT_TRUE(s3_head_object(front::kBucket, "present", std::nullopt));

  // Nothing listens: a dispatch failure, after the client's own attempts.
  plat::testing::ScopedEnv attempts("AWS_MAX_ATTEMPTS", "1");
  auto closed = testing::front_options(front_.port());
  closed.endpoint = "http://127.0.0.1:1/";
  auto s = s3_head_object(front::kBucket, "present", closed);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("S3 HEAD failed for bucket=bkt key=present [region=us-east-1 "
                                      "endpoint=http://127.0.0.1:1/ has_key=true has_session_token=false]: "
                                      "dispatch failure | caused by: ",
                                      0),
            0u)
      << s.error().message();
}

// What a ranged read answers for each way the service or the connection fails.
TEST_F(S3SourcePeer, RangedReadFailuresAreReported) {
  const auto data = random_bytes(200000, 3);
  put(front_, "obj", data);
  const auto source = connect("obj");
  ASSERT_TRUE(source);
  struct Case {
    std::string fault;
    int count;
    std::string message;
  } cases[] = {
      {"cut", 1, "S3 body read: streaming error"},
      {"garbage", 1, "S3 GET range failed: response error"},
      {"301", 1, "S3 GET range failed: service error"},
      {"ignore-range", 1, "S3 GET range returned 200000 bytes for range 100..50000"},
      {"content-range", 1, "S3 GET range returned 49900 bytes for range 100..50000"},
      {"etag", 1, "S3 object changed since it was opened: s3://bkt/obj"},
  };
  for (const auto& c : cases) {
    front_.reset();
    front_.fault(c.fault, c.count);
    auto r = source->read_range(100, 50000);
    ASSERT_FALSE(r) << c.fault;
    EXPECT_EQ(r.error().kind(), IoErrorKind::Other);
    EXPECT_EQ(r.error().message(), c.message) << c.fault;
  }

  // 503 once, then the answer.
  front_.reset();
  front_.fault("503", 1);
  auto r = source->read_range(10, 20);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, slice(data, 10, 20));
  EXPECT_EQ(front_.requests(), 2);

  // A key the bucket does not hold.
  const auto other = std::make_shared<S3Source>("bkt", "gone", source->client(), 10, "", "0");
  auto missing = other->read_range(0, 5);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "S3 GET range failed: service error");

  // The object replaced after connecting: the old source refuses the new bytes.
  put(front_, "obj", random_bytes(200000, 4));
  auto stale = source->read_range(0, 10);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "S3 object changed since it was opened: s3://bkt/obj");
  const auto fresh = connect("obj");
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->version_id(), source->version_id());
  EXPECT_EQ(*fresh->read_range(0, 10), slice(random_bytes(200000, 4), 0, 10));
}

TEST_F(S3SourcePeer, ClosedPortIsADispatchFailure) {
  plat::testing::ScopedEnv attempts("AWS_MAX_ATTEMPTS", "1");
  std::shared_ptr<S3Source> source;
  {
    front::S3Front gone;
    ASSERT_GT(gone.port(), 0);
    put(gone, "k", random_bytes(100, 5));
    auto s = s3_head_object(front::kBucket, "k", testing::front_options(gone.port()));
    ASSERT_TRUE(s) << s.error().message();
    source = *s;
  }
  auto r = source->read_range(0, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "S3 GET range failed: dispatch failure");
}

// The version id separates endpoints, key ids and object versions; the same object read again with
// the same settings keeps it.
TEST(S3VersionId, SeparatesWhatCouldServeOtherBytes) {
  const std::string base = s3_version_id("http://127.0.0.1:9000/bkt/k", "AKID", "\"e1\"");
  EXPECT_EQ(base.size(), 16u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(base, s3_version_id("http://127.0.0.1:9000/bkt/k", "AKID", "\"e1\""));
  for (const auto& other : {s3_version_id("http://127.0.0.1:9001/bkt/k", "AKID", "\"e1\""),
                            s3_version_id("http://127.0.0.1:9000/bkt/k", "AKIE", "\"e1\""),
                            s3_version_id("http://127.0.0.1:9000/bkt/k", "AKID", "\"e2\""),
                            s3_version_id("http://127.0.0.1:9000/bkt/kA", "KID", "\"e1\"")}) {
    EXPECT_NE(base, other);
  }
}

// Two servers hold different bytes under the same bucket and key: their sources never share an
// identity, so no cache hands one server's bytes to a reader of the other.
TEST(S3SourceIdentity, TwoServersUnderOneNameStayApart) {
  front::S3Front one, two;
  ASSERT_GT(one.port(), 0);
  ASSERT_GT(two.port(), 0);
  const auto a = random_bytes(64 << 10, 6), b = random_bytes(64 << 10, 7);
  put(one, "same.bundle", a);
  put(two, "same.bundle", b);
  auto sa = s3_head_object(front::kBucket, "same.bundle", testing::front_options(one.port()));
  auto sb = s3_head_object(front::kBucket, "same.bundle", testing::front_options(two.port()));
  ASSERT_TRUE(sa && sb);
  const std::string location = "s3://bkt/same.bundle";
  EXPECT_NE(s3_source_id(location, **sa), s3_source_id(location, **sb));
  EXPECT_EQ(s3_source_id(location, **sa).rfind(location + "#", 0), 0u);

  // Behind one RAM cache, each reads its own bytes.
  auto cache = std::make_shared<ByteRangeCache>(RamCacheSettings{1 << 20, 4096, 4, 0});
  CachingByteSource ca(*sa, cache, s3_source_id(location, **sa));
  CachingByteSource cb(*sb, cache, s3_source_id(location, **sb));
  EXPECT_EQ(*ca.read_range(0, a.size()), a);
  EXPECT_EQ(*cb.read_range(0, b.size()), b);
  EXPECT_EQ(*ca.read_range(100, 200), slice(a, 100, 200));
}

// Many threads read random ranges through the RAM cache over one source; each gets exactly its bytes.
TEST_F(S3SourcePeer, ManyThreadsThroughTheRamCache) {
  const auto data = random_bytes(2 << 20, 8);
  put(front_, "many", data);
  const auto source = connect("many");
  ASSERT_TRUE(source);
  auto cache = std::make_shared<ByteRangeCache>(RamCacheSettings{512 << 10, 16384, 4, 2});
  const CachingByteSource cached(source, cache, s3_source_id("s3://bkt/many", *source));
  std::atomic<int> wrong{0};
  std::mutex mu;
  std::string first;
  std::vector<std::thread> threads;
  for (int t = 0; t < 64; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(static_cast<unsigned>(t));
      for (int i = 0; i < 6; ++i) {
        const std::uint64_t a = rng() % data.size();
        const std::uint64_t b = a + 1 + rng() % std::min<std::uint64_t>(60000, data.size() - a);
        const ByteSource& via = (t % 2 == 0) ? static_cast<const ByteSource&>(cached) : *source;
        auto r = via.read_range(a, b);
        if (!r || *r != slice(data, a, b)) {
          ++wrong;
          std::lock_guard lock(mu);
          if (first.empty()) first = r ? "wrong bytes" : r.error().message();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0) << first;
}

TEST(S3Task, ThrowingTaskIsAnInternalFault) {
  auto runtime = s3_runtime();
  ASSERT_TRUE(runtime);
  EXPECT_EQ(run_s3_task(**runtime, [] { return 41 + 1; }), 42);
  try {
    run_s3_task(**runtime, []() -> int { throw std::runtime_error("boom"); });
    FAIL() << "no fault raised";
  } catch (const plat::s3::TaskPanic& e) {
    EXPECT_STREQ(e.what(), "S3 worker task panicked: boom");
  }
  // The runtime carries on.
  EXPECT_EQ(run_s3_task(**runtime, [] { return 7; }), 7);
}

// Run in a fresh process by FailedRuntimeIsReportedByEveryUse, with the worker count set to a value
// the runtime refuses: every client build and every non-empty read fails with the one stored text,
// and an empty read still answers.
TEST(S3Task, DISABLED_ChildWithoutRuntime) {
  const std::string expected =
      "could not create the asynchronous runtime for S3: VESPERLINE_S3_WORKERS must be a whole number from 1 "
      "to 1024, got \"none\"";
  auto first = build_s3_client(std::nullopt);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), expected);
  EXPECT_EQ(first.error().kind(), IoErrorKind::Other);
  ::setenv(plat::s3::kWorkerCountVariable, "2", 1);  // never tried again
  auto second = build_s3_client(std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), expected);
  auto head = s3_head_object("b", "k", std::nullopt);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().message(), expected);

  auto spare = plat::s3::S3Runtime::create(1);  // a client for a source this process never connects
  ASSERT_TRUE(spare);
  const S3Source source("b", "k", plat::s3::S3Client(*spare, plat::s3::ClientConfig{}), 100, "", "0");
  auto read = s3_get_range(source, 0, 10);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), expected);
  auto empty = s3_get_range(source, 5, 5);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(S3Task, FailedRuntimeIsReportedByEveryUse) {
  testing::expect_child_test_passes("s3_source_tests", "S3Task.DISABLED_ChildWithoutRuntime",
                                     {{plat::s3::kWorkerCountVariable, "none"}});
}

}  // namespace
}  // namespace quarrix::client
