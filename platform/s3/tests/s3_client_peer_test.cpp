// The client through the checking front over s3rver: every request's signature and body hash are
// verified by an independent signer, and the front misbehaves on demand.
#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <thread>

#include "platform/s3/s3_client.hpp"
#include "platform/s3/tests/s3_front.hpp"

namespace plat::s3 {
namespace {

using testing::S3Front;

// The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes in every
// run. The cast keeps the low 8 bits of each number.
std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// The range is half-open: slice(v, 10, 20) holds the 10 bytes at 10 to 19. `end` must not exceed
// the size of `v`.
std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& v, std::uint64_t start, std::uint64_t end) {
  return {v.begin() + static_cast<std::ptrdiff_t>(start), v.begin() + static_cast<std::ptrdiff_t>(end)};
}

// Gives each test its own front and its own four-worker runtime. Members are destroyed in reverse
// order, so the fixture lets go of the runtime before the front is torn down.
class S3ClientPeer : public ::testing::Test {
 protected:
  // A fatal failure here makes the test framework skip the test body, so the tests can use
  // runtime_ without checking it. The explicit count of 4 also keeps the environment variable from
  // having a say.
  void SetUp() override {
    ASSERT_GT(front_.port(), 0) << "the S3 front did not start";
    auto rt = S3Runtime::create(4);
    ASSERT_TRUE(rt);
    runtime_ = *rt;
  }

  // Clients share the fixture's runtime but each gets its own configuration from the front.
  S3Client client(bool virtual_hosts = false) const { return S3Client(runtime_, front_.config(virtual_hosts)); }

  // Puts `data` under `key` and returns its HEAD answer.
  HeadObjectOutput put(const S3Client& c, const std::string& key, const std::vector<std::uint8_t>& data) {
    // The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
    // After a failed HEAD the caller gets a default output, and its own checks on length or entity
    // tag have to catch that.
    auto p = c.put_object(testing::kBucket, key, data);
    EXPECT_TRUE(p) << (p ? "" : p.error().describe());
    auto h = c.head_object(testing::kBucket, key);
    EXPECT_TRUE(h) << (h ? "" : h.error().describe());
    return h ? *h : HeadObjectOutput{};
  }

  S3Front front_;
  std::shared_ptr<S3Runtime> runtime_;
};

// Writes an object and reads parts of it back, once with the bucket in the path and once with the
// bucket in the host name. Both the bytes and the headers that the front received are compared.
TEST_F(S3ClientPeer, PutHeadAndRangesInBothAddressingStyles) {
  const auto data = random_bytes(300000, 1);
  for (bool virtual_hosts : {false, true}) {
    const auto c = client(virtual_hosts);
    // The key mixes a space, a plus, a percent sign, a slash and a two-byte UTF-8 letter, all of
    // which the path encoding has to handle. The suffix gives each style its own object, so the
    // second pass cannot read what the first one stored.
    const std::string key = std::string("dir/a b+c%d/\xc3\xbc") + (virtual_hosts ? "-v" : "-p");
    const auto head = put(c, key, data);
    ASSERT_EQ(head.content_length, data.size());
    ASSERT_FALSE(head.etag.empty());
    const std::uint64_t len = data.size();
    // Ranges are half-open in the client and inclusive in the header, so the end drops by one:
    // {12345, 54321} is sent as "bytes=12345-54320". With 300000 bytes, the last thousand are
    // "bytes=299000-299999". The cases cover one byte, the tail, the whole object and a middle
    // part.
    struct Case {
      std::uint64_t start, end;
      std::string range;
    } cases[] = {{0, 1, "bytes=0-0"},
                 {len - 1000, len, "bytes=" + std::to_string(len - 1000) + "-" + std::to_string(len - 1)},
                 {0, len, "bytes=0-" + std::to_string(len - 1)},
                 {12345, 54321, "bytes=12345-54320"}};
    for (const auto& cs : cases) {
      // The last two fields are the object's total length and its entity tag; the tag is expected
      // back as the If-Match header.
      auto r = c.get_object_range(testing::kBucket, key, {cs.start, cs.end, len, head.etag});
      ASSERT_TRUE(r) << r.error().describe();
      EXPECT_EQ(*r, slice(data, cs.start, cs.end)) << cs.range;
      EXPECT_EQ(front_.last_header("range"), cs.range);
      EXPECT_EQ(front_.last_header("if-match"), head.etag);
      EXPECT_EQ(front_.last_header("host"),
                (virtual_hosts ? "bkt.s3.localhost:" : "127.0.0.1:") + std::to_string(front_.port()));
    }
    // An empty range sends nothing.
    const int before = front_.requests();
    // The start, a middle position and the position just past the last byte. An inclusive header
    // cannot express an empty range: at 5 it would read "bytes=5-4".
    for (std::uint64_t at : {std::uint64_t{0}, std::uint64_t{5}, len}) {
      auto r = c.get_object_range(testing::kBucket, key, {at, at, len, head.etag});
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->empty());
    }
    EXPECT_EQ(front_.requests(), before);
  }
}

// Keys reach the server byte for byte: nothing encoded twice, nothing normalised. s3rver itself cannot
// store every key with empty or dot segments, so for those the check is that the front saw the exact
// path and accepted its signature.
TEST_F(S3ClientPeer, KeysTravelUnchanged) {
  const auto c = client();
  // `path` is the expected request path with the bucket in front. `stored` says whether the server
  // has to accept the key; where it is false, either outcome of the PUT is allowed.
  struct Case {
    std::string key;
    std::string path;
    bool stored;
  } cases[] = {
      {"a b", "/bkt/a%20b", true},
      {"a+b", "/bkt/a%2Bb", true},
      {"100%", "/bkt/100%25", true},
      {"na\xc3\xafve/\xe6\x97\xa5", "/bkt/na%C3%AFve/%E6%97%A5", true},
      {"~-_.", "/bkt/~-_.", true},
      {"q?x=1#f", "/bkt/q%3Fx%3D1%23f", true},
      {"a//b", "/bkt/a//b", false},
      {"a/../b", "/bkt/a/../b", false},
      {"./x", "/bkt/./x", false},
  };
  for (const auto& cs : cases) {
    const auto data = random_bytes(64, static_cast<unsigned>(cs.key.size()));
    auto p = c.put_object(testing::kBucket, cs.key, data);
    // Read straight after the PUT, because the GET further down sends another request. The path is
    // checked even if the PUT failed.
    const auto stats = nlohmann::json::parse(front_.control("stats"));
    EXPECT_EQ(stats["last"]["path"], cs.path) << cs.key;
    if (!p) {
      // A refused PUT is acceptable only for keys marked as not storable, and then for a reason
      // other than 403, the status of a rejected signature.
      EXPECT_FALSE(cs.stored) << cs.key << ": " << p.error().describe();
      EXPECT_NE(p.error().status, 403) << cs.key << ": " << p.error().describe();  // the signature held
      continue;
    }
    auto r = c.get_object_range(testing::kBucket, cs.key, {0, data.size(), data.size(), p->etag});
    ASSERT_TRUE(r) << cs.key << ": " << r.error().describe();
    EXPECT_EQ(*r, data) << cs.key;
  }
}

TEST_F(S3ClientPeer, SessionTokenIsSignedAndSent) {
  auto config = front_.config();
  // The whole credential set is replaced, since the token goes with its own key id and secret
  // rather than the front's default pair.
  config.credentials = Credentials{SecretString(testing::kTokenKeyId), SecretString(testing::kTokenSecret),
                                   SecretString(testing::kToken)};
  const S3Client c(runtime_, std::move(config));
  const auto data = random_bytes(100, 2);
  const auto head = put(c, "tok", data);
  EXPECT_EQ(head.content_length, 100u);
  // The last request is the HEAD made inside put, so this shows that the token goes out on a
  // request without a body as well.
  EXPECT_EQ(front_.last_header("x-amz-security-token"), testing::kToken);
}

// Service errors carry "{Code}: {Message} (HTTP {status})" and are not retried unless 429 or 5xx; no
// text holds a secret or a token.
TEST_F(S3ClientPeer, ServiceErrorsAreClassedAndSecretFree) {
  // Each bad configuration spoils one part of the credentials: the secret, the key id, or the
  // token beside a correct pair. The expected error codes tell these apart.
  const auto good = client();
  auto wrong_secret = front_.config();
  wrong_secret.credentials->secret = SecretString("not-the-secret");
  auto unknown_key = front_.config();
  unknown_key.credentials->key_id = SecretString("AKIDNOBODY");
  auto wrong_token = front_.config();
  wrong_token.credentials = Credentials{SecretString(testing::kTokenKeyId), SecretString(testing::kTokenSecret),
                                        SecretString("stolen-token")};
  // `head` selects a HEAD or a ranged GET. The pairs with the same client and key show the
  // difference: the GET error has the service's own code and message, the HEAD error only a text
  // for the status.
  struct Case {
    S3Client client;
    std::string key;
    bool head;
    std::string cause_prefix;
  } cases[] = {
      {good, "missing", true, "NotFound: Not Found (HTTP 404)"},
      {good, "missing", false, "NoSuchKey: The specified key does not exist. (HTTP 404)"},
      {S3Client(runtime_, wrong_secret), "k", true, "Forbidden: Forbidden (HTTP 403)"},  // HEAD has no body
      {S3Client(runtime_, wrong_secret), "k", false, "SignatureDoesNotMatch: The request signature we calculated"},
      {S3Client(runtime_, unknown_key), "k", false, "InvalidAccessKeyId: "},
      {S3Client(runtime_, wrong_token), "k", false, "InvalidToken: "},
  };
  for (const auto& cs : cases) {
    // Reset for each case, so that the request count below covers this case alone.
    front_.reset();
    auto f = cs.head ? cs.client.head_object(testing::kBucket, cs.key).error()
                     : cs.client.get_object_range(testing::kBucket, cs.key, {0, 10, 0, ""}).error();
    EXPECT_EQ(f.class_text(), "service error");
    ASSERT_FALSE(f.causes.empty());
    // Only the start of the first cause is compared, so the service's longer message may vary
    // after it.
    EXPECT_EQ(f.causes[0].rfind(cs.cause_prefix, 0), 0u) << f.causes[0];
    EXPECT_EQ(front_.requests(), 1) << "client errors are not retried";
    const std::string text = f.describe();
    EXPECT_NE(text.find("service error | caused by: "), std::string::npos) << text;
    // Beside the secrets themselves, the last two names are looked for because S3 puts elements
    // with these names into a signature mismatch answer, and they repeat the signed text.
    for (const char* secret : {testing::kSecret, "not-the-secret", testing::kTokenSecret, "stolen-token",
                               "CanonicalRequest", "StringToSign"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
}

// Makes the front fail in several ways and checks two things for each: the class of the error and
// how many requests were sent.
TEST_F(S3ClientPeer, TransportFailuresAreClassed) {
  auto stall_config = front_.config();
  stall_config.idle_timeout = std::chrono::milliseconds(400);  // the stall cases wait for it
  const S3Client c(runtime_, stall_config);
  const auto data = random_bytes(200000, 3);
  const auto head = put(c, "obj", data);
  const RangeRead whole{0, data.size(), data.size(), head.etag};

  // `fault_count` is passed to the front with the fault and `requests` is the number of requests
  // expected. Where both are 1, a retry would show up as a second request. The rows with 3 outlast
  // the client: it gives up after three attempts.
  struct Case {
    std::string fault;
    int fault_count;
    std::string class_text;
    int requests;
  } cases[] = {
      {"cut", 1, "streaming error", 1},          // a dropped connection while the body streams
      {"stall-body", 1, "streaming error", 1},   // no data for the idle limit, after the head
      {"stall", 3, "request has timed out", 3},  // no answer at all: retried
      {"garbage", 1, "response error", 1},
      {"503", 3, "service error", 3},
      {"301", 1, "service error", 1},  // a redirect is not followed
  };
  for (const auto& cs : cases) {
    front_.reset();
    front_.fault(cs.fault, cs.fault_count);
    auto r = c.get_object_range(testing::kBucket, "obj", whole);
    ASSERT_FALSE(r) << cs.fault;
    EXPECT_EQ(r.error().class_text(), cs.class_text) << cs.fault << ": " << r.error().describe();
    EXPECT_FALSE(r.error().causes.empty());
    EXPECT_EQ(front_.requests(), cs.requests) << cs.fault;
  }

  // 503 once, then the answer: one retry and the right bytes.
  front_.reset();
  // The first attempt gets the 503 and the second the data, hence two requests. The 10 bytes at 10
  // to 19 show that the retry asked for the same range.
  front_.fault("503", 1);
  auto r = c.get_object_range(testing::kBucket, "obj", {10, 20, data.size(), head.etag});
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, slice(data, 10, 20));
  EXPECT_EQ(front_.requests(), 2);

  // Nothing listens on the port.
  auto closed = front_.config();
  // The connection itself fails here, so there is no HTTP answer to classify, unlike with the
  // faults above.
  closed.endpoint_url = "http://127.0.0.1:1";
  auto d = S3Client(runtime_, closed).head_object(testing::kBucket, "obj");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().class_text(), "dispatch failure");
  EXPECT_FALSE(d.error().causes.empty());
}

// A ranged read takes only exactly its range of the object it opened.
TEST_F(S3ClientPeer, RangedReadsAreChecked) {
  // Every row has to fail after a single request: a wrong or changed answer is reported, not
  // retried.
  const auto c = client();
  const auto data = random_bytes(100000, 4);
  const auto head = put(c, "checked", data);
  const std::uint64_t len = data.size();

  // `received` is the number of bytes the error reports. When the range is ignored, all 100000
  // bytes arrive instead of 100. With a false Content-Range, or a total of 100001 expected, the
  // 100 bytes arrive but the stated numbers do not fit. The zeros are placeholders, as the count
  // is compared for WrongLength alone.
  struct Case {
    std::string fault;
    RangeRead range;
    FailureClass expected;
    std::uint64_t received;
  } cases[] = {
      {"ignore-range", {100, 200, len, head.etag}, FailureClass::WrongLength, len},
      {"content-range", {100, 200, len, head.etag}, FailureClass::WrongLength, 100},
      {"etag", {100, 200, len, head.etag}, FailureClass::ObjectChanged, 0},
      {"none", {100, 200, len + 1, head.etag}, FailureClass::WrongLength, 100},  // another total length
      {"none", {100, 200, len, "\"stale\""}, FailureClass::ObjectChanged, 0},      // If-Match refused (412)
  };
  for (const auto& cs : cases) {
    front_.reset();
    // "none" is this table's own marker and is never sent to the front; those rows fail through
    // the range they ask with.
    if (cs.fault != "none") front_.fault(cs.fault);
    auto r = c.get_object_range(testing::kBucket, "checked", cs.range);
    ASSERT_FALSE(r) << cs.fault;
    EXPECT_EQ(r.error().cls, cs.expected) << cs.fault << ": " << r.error().describe();
    if (cs.expected == FailureClass::WrongLength) {
      EXPECT_EQ(r.error().received, cs.received) << cs.fault;
    }
    EXPECT_EQ(front_.requests(), 1);
  }

  // A server that ignores Range is fine when the range is the whole object.
  front_.fault("ignore-range");
  // The same fault as in the first row, but now the full body is exactly the range asked for, so
  // the read succeeds.
  auto whole = c.get_object_range(testing::kBucket, "checked", {0, len, len, head.etag});
  ASSERT_TRUE(whole) << whole.error().describe();
  EXPECT_EQ(*whole, data);

  // The object replaced after it was opened: the old entity tag no longer reads it.
  const auto replacement = random_bytes(len, 5);
  // The replacement has the same length, so the length checks cannot notice it and only the entity
  // tag can.
  ASSERT_TRUE(c.put_object(testing::kBucket, "checked", replacement));
  auto stale = c.get_object_range(testing::kBucket, "checked", {0, 10, len, head.etag});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().cls, FailureClass::ObjectChanged);
}

// 64 threads make 8 reads each, 512 in all, over four workers. Every read compares its bytes with
// its own range, so answers mixed up between callers would be seen.
TEST_F(S3ClientPeer, ManyThreadsReadTheirOwnRanges) {
  auto config = front_.config();
  const S3Client c(runtime_, std::move(config));
  const auto data = random_bytes(4 << 20, 6);
  const auto head = put(c, "many", data);
  // The threads only record failures; the one assertion runs on the main thread after they have
  // been joined.
  std::atomic<int> wrong{0};
  std::mutex mu;
  std::string first_failure;
  std::vector<std::thread> threads;
  for (int t = 0; t < 64; ++t) {
    threads.emplace_back([&, t] {
      // One generator per thread, seeded with its number: nothing is shared, and each thread asks
      // for the same ranges in every run.
      std::mt19937_64 rng(static_cast<unsigned>(t));
      for (int i = 0; i < 8; ++i) {
        const std::uint64_t a = rng() % data.size();
        // Gives a range of 1 to 100000 bytes that ends within the object. As `a` is below the
        // size, the modulus is at least 1: for the last byte it is 1, the remainder is 0 and `b`
        // equals the size.
        const std::uint64_t b = a + 1 + rng() % std::min<std::uint64_t>(100000, data.size() - a);
        auto r = c.get_object_range(testing::kBucket, "many", {a, b, data.size(), head.etag});
        if (!r || *r != slice(data, a, b)) {
          ++wrong;
          // The counter is atomic, but the text is a plain string and needs the lock. Only the
          // first failure is kept for the message.
          std::lock_guard lock(mu);
          if (first_failure.empty()) first_failure = r ? "wrong bytes" : r.error().describe();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0) << first_failure;
}

// Uses its own TLS front and a single worker instead of the fixture, whose front is started
// without the TLS flag.
TEST(S3ClientTls, VerifiesAgainstSystemRootsPlusCaBundle) {
  S3Front front(/*tls=*/true);
  ASSERT_GT(front.port(), 0);
  auto rt = S3Runtime::create(1);
  ASSERT_TRUE(rt);
  auto config = front.config(/*virtual_hosts=*/true);
  config.endpoint_url = "https://s3.localhost:" + std::to_string(front.port());

  // Without the front's CA file the certificate is not accepted. The connection fails before any
  // HTTP exchange, which gives the same class as a closed port.
  auto untrusted = S3Client(*rt, config).head_object(testing::kBucket, "none");
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().class_text(), "dispatch failure");

  // The CA file is the only change to the configuration, so the success below is due to it.
  config.ca_bundle = front.ca_file();
  const S3Client c(*rt, config);
  const std::vector<std::uint8_t> data{'t', 'l', 's'};
  ASSERT_TRUE(c.put_object(testing::kBucket, "tls", data));
  // Bytes 1 and 2 of a total of 3, which are "l" and "s".
  auto r = c.get_object_range(testing::kBucket, "tls", {1, 3, 3, ""});
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, (std::vector<std::uint8_t>{'l', 's'}));
}

}  // namespace
}  // namespace plat::s3
