#pragma once
// Test support: a TCP relay on loopback that carries bytes towards the server at a set rate, as a slow
// link does, and the answers back at full speed. Its receive buffer is small, so the sender's bytes
// are acknowledged only as fast as the link takes them, as over a real slow link.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tw::testing {

class SlowLink {
 public:
  // Relays connections to 127.0.0.1:`server_port`, `bytes_per_second` towards it.
  SlowLink(int server_port, std::size_t bytes_per_second)
      : server_port_(server_port), bytes_per_second_(bytes_per_second) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 2048;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
      throw std::runtime_error("slow link: cannot listen");
    }
    port_ = ntohs(at.sin_port);
    threads_.emplace_back([this] { accept_loop(); });
  }
  ~SlowLink() {
    stopping_ = true;
    for (auto& t : threads_) t.join();
    ::close(listener_);
  }
  SlowLink(const SlowLink&) = delete;
  SlowLink& operator=(const SlowLink&) = delete;

  int port() const { return port_; }
  // From now on nothing more goes towards the server (0) or at the given rate again.
  void set_rate(std::size_t bytes_per_second) { bytes_per_second_ = bytes_per_second; }

 private:
  static constexpr auto kTick = std::chrono::milliseconds(50);

  bool readable(int fd) const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(kTick.count())) > 0;
  }

  void accept_loop() {
    while (!stopping_) {
      if (!readable(listener_)) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(static_cast<std::uint16_t>(server_port_));
      if (::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      std::lock_guard lock(mutex_);
      sockets_.push_back(client);
      sockets_.push_back(server);
      relays_.emplace_back([this, client, server] { relay(client, server, true); });
      relays_.emplace_back([this, client, server] { relay(server, client, false); });
    }
    std::vector<std::thread> relays;
    {
      std::lock_guard lock(mutex_);
      relays.swap(relays_);
    }
    for (auto& t : relays) t.join();
    for (int fd : sockets_) ::close(fd);
  }

  // Copies `from` to `to`, at the link's rate when `slow`.
  void relay(int from, int to, bool slow) {
    std::vector<char> buffer(64 * 1024);
    while (!stopping_) {
      std::size_t take = buffer.size();
      if (slow) {
        take = bytes_per_second_ * kTick.count() / 1000;
        if (take == 0) {
          std::this_thread::sleep_for(kTick);
          continue;
        }
        const auto next = std::chrono::steady_clock::now() + kTick;
        if (!readable(from)) continue;
        const ssize_t n = ::recv(from, buffer.data(), take, 0);
        if (n <= 0 || !send_all(to, buffer.data(), static_cast<std::size_t>(n))) break;
        std::this_thread::sleep_until(next);
        continue;
      }
      if (!readable(from)) continue;
      const ssize_t n = ::recv(from, buffer.data(), take, 0);
      if (n <= 0 || !send_all(to, buffer.data(), static_cast<std::size_t>(n))) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  static bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  int server_port_;
  std::atomic<std::size_t> bytes_per_second_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::thread> relays_;
  std::vector<int> sockets_;  // closed once every relay has ended
  std::vector<std::thread> threads_;
};

}  // namespace tw::testing
