// Stalled endpoints: a peer that accepts connections and never answers, and the checking front over
// s3rver told to stall. A call gives up within its budget, retries included, however many attempts
// the settings allow.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "platform/s3/s3_client.hpp"
#include "platform/s3/tests/s3_front.hpp"

namespace plat::s3 {
namespace {

using Clock = std::chrono::steady_clock;

// Listens on 127.0.0.1, accepts every connection, reads what arrives and never writes a byte.
class SilentPeer {
 public:
  SilentPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;  // the listener was shut down
        ++accepted_;
        held_.push_back(fd);  // kept open, never answered
      }
    });
  }
  ~SilentPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    for (int fd : held_) ::close(fd);
  }

  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::vector<int> held_;
  std::thread thread_;
};

std::shared_ptr<S3Runtime> runtime() {
  auto rt = S3Runtime::create(2);
  EXPECT_TRUE(rt);
  return rt ? *rt : nullptr;
}

ClientConfig silent_config(int port) {
  ClientConfig c;
  c.credentials = Credentials{SecretString("AKIDSILENT"), SecretString("secret"), std::nullopt};
  c.region = "us-east-1";
  c.endpoint_url = "http://127.0.0.1:" + std::to_string(port);
  c.force_path_style = true;
  return c;
}

// Puts "obj" of `size` bytes through the front and returns its HEAD answer; nothing on failure.
std::optional<HeadObjectOutput> put_object_of(const ClientConfig& config, std::size_t size) {
  const S3Client writer(runtime(), config);
  if (!writer.put_object(testing::kBucket, "obj", std::vector<std::uint8_t>(size, 7))) return std::nullopt;
  auto head = writer.head_object(testing::kBucket, "obj");
  if (!head) return std::nullopt;
  return *head;
}

// The default settings against a peer that never answers: each attempt is abandoned after its idle
// limit and the call ends within about its 30 s budget, even when the attempts allow a hundred tries.
TEST(S3Stall, PeerThatNeverAnswersEndsWithinTheCallBudget) {
  SilentPeer peer;
  ASSERT_GT(peer.port(), 0);
  ClientConfig config = silent_config(peer.port());
  ASSERT_EQ(config.idle_timeout, std::chrono::seconds(10));
  ASSERT_EQ(config.call_budget, std::chrono::seconds(30));
  config.max_attempts = 100;
  const S3Client client(runtime(), config);
  const auto start = Clock::now();
  auto head = client.head_object("bkt", "obj");
  const auto took = Clock::now() - start;
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().class_text(), "request has timed out") << head.error().describe();
  EXPECT_LT(took, std::chrono::seconds(42)) << "a stalled call must end near its budget";
  EXPECT_GE(took, std::chrono::seconds(20));
  EXPECT_GE(peer.accepted(), 2);
  EXPECT_LE(peer.accepted(), 4);
}

// The front over s3rver stalling every answer, and stalling a body after its head: with a short idle
// limit and budget, many allowed attempts end after the few that fit the budget.
TEST(S3Stall, StallingFrontIsGivenUpOnWithinTheBudget) {
  testing::S3Front front;
  ASSERT_GT(front.port(), 0);
  ClientConfig config = front.config();
  const auto head = put_object_of(config, 5000);
  ASSERT_TRUE(head);

  config.idle_timeout = std::chrono::milliseconds(700);
  config.call_budget = std::chrono::milliseconds(2500);
  config.max_attempts = 100;
  const S3Client client(runtime(), config);
  for (const char* fault : {"stall", "stall-body"}) {
    front.reset();
    front.fault(fault, 1000);
    const auto start = Clock::now();
    auto r = client.get_object_range(testing::kBucket, "obj", {0, 5000, 5000, head->etag});
    const auto took = Clock::now() - start;
    ASSERT_FALSE(r) << fault;
    EXPECT_LT(took, std::chrono::seconds(8)) << fault;
    EXPECT_GE(front.requests(), 1) << fault;
    EXPECT_LE(front.requests(), 5) << fault;
  }
}

// A front that sends every body slowly but steadily, just above the low-speed floor, so that no
// transfer counts as stalled: the call still ends with its budget, transfers included, and is not
// retried past it.
TEST(S3Stall, SlowButSteadyFrontEndsWithinTheBudget) {
  testing::S3Front front;
  ASSERT_GT(front.port(), 0);
  ClientConfig config = front.config();
  const auto head = put_object_of(config, 20000);
  ASSERT_TRUE(head);

  ASSERT_EQ(config.low_speed_bytes, 1024);
  config.call_budget = std::chrono::milliseconds(2000);
  config.max_attempts = 100;
  const S3Client client(runtime(), config);
  front.reset();
  front.fault("slow", 1000, "&rate=1100&method=GET");
  const auto start = Clock::now();
  auto r = client.get_object_range(testing::kBucket, "obj", {0, 20000, 20000, head->etag});
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().class_text(), "request has timed out") << r.error().describe();
  EXPECT_NE(r.error().describe().find("budget of 2000 ms"), std::string::npos) << r.error().describe();
  // At 1,100 bytes a second the whole body would take 18 s.
  EXPECT_LT(took, std::chrono::seconds(6));
  EXPECT_EQ(front.requests(), 1) << "a call out of budget starts no other attempt";

  // A range that fits the budget at that speed is read whole.
  front.reset();
  front.fault("slow", 1000, "&rate=1100&method=GET");
  auto small = client.get_object_range(testing::kBucket, "obj", {0, 500, 20000, head->etag});
  ASSERT_TRUE(small) << small.error().describe();
  EXPECT_EQ(small->size(), 500u);
}

}  // namespace
}  // namespace plat::s3
