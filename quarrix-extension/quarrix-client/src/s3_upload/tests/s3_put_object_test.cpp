// Uploads through the checking front over s3rver: the stored object equals the buffer, and failures
// carry their causes one per line.

#include "quarrix-extension/quarrix-client/src/s3_upload/s3_put_object.hpp"

#include <gtest/gtest.h>

#include <random>

#include "platform/s3/tests/s3_front.hpp"

namespace quarrix::client {
namespace {

using plat::s3::testing::kBucket;

class S3Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(front_.port(), 0) << "the S3 front did not start";
    auto rt = plat::s3::S3Runtime::create(2);
    ASSERT_TRUE(rt);
    runtime_ = *rt;
  }
  plat::s3::S3Client client(plat::s3::ClientConfig config) const { return plat::s3::S3Client(runtime_, std::move(config)); }

  plat::s3::testing::S3Front front_;
  std::shared_ptr<plat::s3::S3Runtime> runtime_;
};

TEST_F(S3Upload, StoresTheWholeBufferAndReplacesAnObject) {
  const auto c = client(front_.config());
  std::vector<std::uint8_t> body(200000);
  std::mt19937 rng(3);
  for (auto& b : body) b = static_cast<std::uint8_t>(rng());
  for (const auto& data : {body, std::vector<std::uint8_t>(), std::vector<std::uint8_t>{1, 2, 3}}) {
    ASSERT_TRUE(s3_put_object(c, kBucket, "idx/out.bundle", data));
    auto head = c.head_object(kBucket, "idx/out.bundle");
    ASSERT_TRUE(head) << head.error().describe();
    ASSERT_EQ(head->content_length, data.size());
    auto got = c.get_object_range(kBucket, "idx/out.bundle", {0, data.size(), data.size(), head->etag});
    ASSERT_TRUE(got) << got.error().describe();
    EXPECT_EQ(*got, data);
  }
}

TEST_F(S3Upload, FailuresNameTheClassAndEachCause) {
  // A bucket the store does not have: a service error with its causes.
  auto missing = s3_put_object(client(front_.config()), "no-such-bucket", "k", std::vector<std::uint8_t>{1});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoErrorKind::Other);
  const std::string text = missing.error().text();
  EXPECT_TRUE(text.starts_with("S3 PUT failed: service error\n  caused by: ")) << text;
  EXPECT_NE(text.find("NoSuchBucket"), std::string::npos) << text;

  // A wrong secret is refused by the signature check.
  auto config = front_.config();
  config.credentials->secret = plat::SecretString("not-the-secret");
  auto refused = s3_put_object(client(config), kBucket, "k", std::vector<std::uint8_t>{1});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("S3 PUT failed: service error\n  caused by: ")) << refused.error().text();
  EXPECT_EQ(refused.error().text().find(plat::s3::testing::kSecret), std::string::npos);

  // The exact layout: the class, then one line per cause.
  plat::s3::S3Failure failure;
  failure.cls = plat::s3::FailureClass::DispatchFailure;
  EXPECT_EQ(s3_put_failure_text(failure), "S3 PUT failed: dispatch failure");
  failure.causes = {"io error", "connection refused"};
  EXPECT_EQ(s3_put_failure_text(failure),
            "S3 PUT failed: dispatch failure\n  caused by: io error\n  caused by: connection refused");
}

}  // namespace
}  // namespace quarrix::client
