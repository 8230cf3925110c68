// The hook receiver under a crowd of local peers that hold connections without finishing requests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tidewright/src/hooks/hook_server.hpp"
#include "tidewright/src/hooks/tests/loopback_peer.hpp"

namespace tw {
namespace {

constexpr int kIdlePeers = 2000;
constexpr int kTricklingPeers = 520;
constexpr auto kLoadTime = std::chrono::seconds(16);

using testing::loopback;
using testing::offer;
using testing::open_peer;

// The peers the receiver should not let crowd out others: idle keep-alive connections, each after one
// request, and peers that send one byte of a never-ending request head each second. Peers the
// receiver closes come back, as a careless or hostile client would.
class Crowd {
 public:
  explicit Crowd(std::uint16_t port) : port_(port), request_("GET /health HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n") {
    trickle_text_ = "GET /health HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\nX-Pad: ";
    idle_.resize(kIdlePeers, -1);
    trickling_.resize(kTricklingPeers, Trickler{});
    for (int& fd : idle_) {
      fd = open_peer(port_);
      if (fd >= 0) offer(fd, request_);
    }
    for (auto& t : trickling_) t.fd = open_peer(port_);
    thread_ = std::thread([this] { drive(); });
  }
  ~Crowd() {
    done_ = true;
    thread_.join();
    for (int fd : idle_) ::close(fd);
    for (auto& t : trickling_) ::close(t.fd);
  }

  // How often a trickling peer found its connection closed and came back.
  int trickler_returns() const { return trickler_returns_.load(); }

 private:
  struct Trickler {
    int fd = -1;
    std::size_t sent = 0;
  };

  void reopen(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = open_peer(port_);
  }

  void drive() {
    std::vector<pollfd> polls(idle_.size());
    char sink[4096];
    while (!done_) {
      for (auto& t : trickling_) {
        const char next = t.sent < trickle_text_.size() ? trickle_text_[t.sent] : 'x';
        if (t.fd < 0 || !offer(t.fd, std::string_view(&next, 1))) {
          reopen(t.fd);
          t.sent = 0;
          trickler_returns_.fetch_add(1);
        } else {
          ++t.sent;
        }
      }
      // Idle peers read their answer; one the receiver closed comes back and asks again.
      for (std::size_t i = 0; i < idle_.size(); ++i) polls[i] = pollfd{idle_[i], POLLIN, 0};
      ::poll(polls.data(), polls.size(), 0);
      for (std::size_t i = 0; i < idle_.size(); ++i) {
        if (idle_[i] >= 0 && polls[i].revents == 0) continue;
        const ssize_t n = idle_[i] >= 0 ? ::recv(idle_[i], sink, sizeof sink, 0) : 0;
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
        reopen(idle_[i]);
        if (idle_[i] >= 0) offer(idle_[i], request_);
      }
      for (int i = 0; i < 10 && !done_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  std::uint16_t port_;
  std::string request_;
  std::string trickle_text_;
  std::vector<int> idle_;
  std::vector<Trickler> trickling_;
  std::atomic<bool> done_{false};
  std::atomic<int> trickler_returns_{0};
  std::thread thread_;
};

// One GET /health on a fresh connection; the answer's status line, or what went wrong.
std::string probe_health(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  const std::string request =
      "GET /health HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[256];
  pollfd p{fd, POLLIN, 0};
  while (reply.find("\r\n") == std::string::npos && ::poll(&p, 1, 10'000) > 0) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply.empty() ? "no answer" : reply.substr(0, reply.find("\r\n"));
}

TEST(HookServerLoad, HealthIsAnsweredWhileIdleAndTricklingPeersCrowdTheReceiver) {
  // The test holds both ends of every connection.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  constexpr rlim_t kNeeded = 2 * (kIdlePeers + kTricklingPeers) + 512;
  if (limit.rlim_cur < kNeeded) {
    if (limit.rlim_max < kNeeded) GTEST_SKIP() << "needs " << kNeeded << " descriptors";
    rlimit raised = limit;
    raised.rlim_cur = kNeeded;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  }

  auto server = HookServer::start(0);
  ASSERT_TRUE(server) << server.error().message();
  const std::uint16_t port = (*server)->port();
  {
    Crowd crowd(port);
    const auto end = std::chrono::steady_clock::now() + kLoadTime;
    int probes = 0;
    while (std::chrono::steady_clock::now() < end) {
      EXPECT_EQ(probe_health(port), "HTTP/1.1 200 OK") << "probe " << probes;
      ++probes;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    // The trickling peers were cut off by the request deadline and came back.
    EXPECT_GE(crowd.trickler_returns(), kTricklingPeers);
  }
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace
}  // namespace tw
