#include "tidewright/src/hooks/hook_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <atomic>
#include <cerrno>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "tidewright/src/hooks/hook_connection.hpp"
#include "tidewright/src/hooks/hook_processor.hpp"

namespace tw {

namespace {

// Connections served at once; further peers wait in the listen backlog until one ends.
constexpr std::size_t kMaxConnections = 512;
constexpr int kListenBacklog = 1024;
// How long the listener rests after an accept failure that is not the peer's doing.
constexpr int kAcceptErrorPauseMs = 1000;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Failures that belong to one peer's connection, not to the listener.
bool is_connection_error(int err) {
  return err == ECONNABORTED || err == ECONNRESET || err == ECONNREFUSED || err == EINTR || err == EAGAIN ||
         err == EWOULDBLOCK;
}

plat::Result<Fd> bind_loopback(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return plat::fail(plat::errno_error(errno));
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return plat::fail(plat::errno_error(errno));
  }
  if (::listen(fd.get(), kListenBacklog) != 0) return plat::fail(plat::errno_error(errno));
  return fd;
}

}  // namespace

class HookServer::Impl {
 public:
  Impl(Fd listener, Fd stop_event, std::uint16_t port)
      : listener_(std::move(listener)), stop_event_(std::move(stop_event)), port_(port) {}

  void start() { accept_thread_ = std::thread([this] { accept_loop(); }); }

  void request_stop() {
    const std::uint64_t one = 1;
    // The event stays readable from now on; every wait of the server sees it.
    [[maybe_unused]] auto n = ::write(stop_event_.get(), &one, sizeof one);
  }

  void wait() {
    std::lock_guard lock(join_mutex_);
    if (accept_thread_.joinable()) accept_thread_.join();
  }

  std::uint16_t port() const { return port_; }
  HookRecordQueue& queue() { return queue_; }

 private:
  struct Connection {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  // Waits up to `timeout_ms` for the stop request; true when it came.
  bool wait_for_stop(int timeout_ms) const {
    pollfd p{stop_event_.get(), POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
  }

  void reap_finished() {
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (it->done.load(std::memory_order_acquire)) {
        it->thread.join();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void accept_loop() {
    try {
      serve();
    } catch (const std::exception& e) {
      spdlog::error("Hook server error: {}", e.what());
    }
    // However serving ended, the connections end with it.
    request_stop();
    for (auto& c : connections_) c.thread.join();
    connections_.clear();
  }

  void serve() {
    const HookConnectionSettings settings{HookState{&processor_, &queue_}, port_, stop_event_.get()};
    for (;;) {
      reap_finished();
      if (connections_.size() >= kMaxConnections) {
        if (wait_for_stop(50)) return;
        continue;
      }
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_event_.get(), POLLIN, 0}};
      const int ready = ::poll(fds, 2, connections_.empty() ? -1 : 1000);
      if (ready < 0) {
        if (errno == EINTR) continue;
        spdlog::error("Hook server error: {}", plat::errno_text(errno));
        return;
      }
      if (fds[1].revents != 0) return;
      if (ready == 0) continue;
      if (fds[0].revents & (POLLERR | POLLNVAL)) {
        spdlog::error("Hook server error: {}", "listening socket failed");
        return;
      }

      const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        if (is_connection_error(err)) continue;
        spdlog::error("accept error: {}", plat::errno_text(err));
        if (wait_for_stop(kAcceptErrorPauseMs)) return;
        continue;
      }
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

      Connection& c = connections_.emplace_back();
      try {
        c.thread = std::thread([fd, &c, settings] {
          serve_hook_connection(fd, settings);
          c.done.store(true, std::memory_order_release);
        });
      } catch (const std::system_error& e) {
        ::close(fd);
        connections_.pop_back();
        spdlog::error("accept error: {}", e.what());
        if (wait_for_stop(kAcceptErrorPauseMs)) return;
      }
    }
  }

  Fd listener_;
  Fd stop_event_;
  std::uint16_t port_;
  HookProcessor processor_;
  HookRecordQueue queue_;
  std::list<Connection> connections_;  // touched by the accept thread only
  std::thread accept_thread_;
  std::mutex join_mutex_;
};

plat::Result<std::unique_ptr<HookServer>> HookServer::start(std::uint16_t port) {
  auto listener = bind_loopback(port);
  if (!listener) return plat::fail(listener.error());
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(listener->get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return plat::fail(plat::errno_error(errno));
  }
  Fd stop_event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (stop_event.get() < 0) return plat::fail(plat::errno_error(errno));

  const std::uint16_t bound_port = ntohs(bound.sin_port);
  auto impl = std::make_unique<Impl>(std::move(*listener), std::move(stop_event), bound_port);
  spdlog::info("Hook collector listening on 127.0.0.1:{}", bound_port);
  impl->start();
  return std::unique_ptr<HookServer>(new HookServer(std::move(impl)));
}

HookServer::HookServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HookServer::~HookServer() {
  impl_->request_stop();
  impl_->wait();
}

std::uint16_t HookServer::port() const { return impl_->port(); }
HookRecordQueue& HookServer::queue() { return impl_->queue(); }
void HookServer::request_stop() { impl_->request_stop(); }
void HookServer::wait() { impl_->wait(); }

void run_hook_task(std::uint16_t port, std::stop_token stop) {
  auto server = HookServer::start(port);
  if (!server) {
    spdlog::error("Failed to start hook server: {}", server.error().message());
    return;
  }
  spdlog::info("Hook server running on port {} (local stats only)", (*server)->port());
  {
    std::stop_callback on_stop(stop, [&] { (*server)->request_stop(); });
    (*server)->wait();
  }
  (*server)->queue().close();
}

}  // namespace tw
