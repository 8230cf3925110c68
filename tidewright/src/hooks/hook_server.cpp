#include "tidewright/src/hooks/hook_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tidewright/src/hooks/hook_connection.hpp"
#include "tidewright/src/hooks/hook_processor.hpp"

namespace tw {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kListenBacklog = 1024;
// How long the listener rests after an accept failure that is not the peer's doing.
constexpr auto kAcceptErrorPause = std::chrono::seconds(1);
// A connection that has sent nothing yet and is younger than this does not give way to a new peer.
constexpr auto kEvictionGrace = std::chrono::seconds(1);
// How many idle connections, oldest first, are looked at for one that may give way.
constexpr int kEvictionLookahead = 64;
// Descriptors left to the rest of the process when the connection limit is fitted to the descriptor
// limit.
constexpr rlim_t kReservedDescriptors = 128;
constexpr std::size_t kReadChunk = 64 * 1024;
// Peers accepted per wake-up of the listener, so that a crowd of new peers cannot hold up the others.
constexpr int kAcceptsPerWake = 64;
constexpr int kEventsPerWait = 256;

// Identifiers of the event loop's sources; connections count up from kFirstConnection.
constexpr std::uint64_t kListenerId = 0;
constexpr std::uint64_t kStopId = 1;
constexpr std::uint64_t kFirstConnection = 2;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Failures that belong to one peer's connection, not to the listener.
bool is_connection_error(int err) {
  return err == ECONNABORTED || err == ECONNRESET || err == ECONNREFUSED || err == EINTR;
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

// The configured limit, lowered so that the connections leave descriptors to the rest of the process.
std::size_t fitted_connection_limit(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::max<std::size_t>(wanted, 1);
  const rlim_t soft = limit.rlim_cur;
  const rlim_t usable = soft > 2 * kReservedDescriptors ? soft - kReservedDescriptors : soft / 2;
  return std::max<std::size_t>(1, std::min<std::size_t>(wanted, static_cast<std::size_t>(usable)));
}

// One serving thread's event loop: the connections it accepted, their deadlines and its share of the
// connection limit. Every loop watches the shared listener (the kernel wakes one of them per new
// peer) and the stop event.
class ServingLoop {
 public:
  ServingLoop(int listener, int stop_event, const HookServerLimits& limits, std::size_t max_connections,
              const HookConnectionSettings& settings)
      : listener_(listener), stop_event_(stop_event), limits_(limits), max_connections_(max_connections),
        settings_(settings) {}

  ~ServingLoop() { close_all(); }
  ServingLoop(const ServingLoop&) = delete;
  ServingLoop& operator=(const ServingLoop&) = delete;

  plat::Status init() {
    epoll_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
    if (epoll_.get() < 0) return plat::fail(plat::errno_error(errno));
    if (!watch_listener(true)) return plat::fail(plat::errno_error(errno));
    if (!watch(stop_event_, kStopId, EPOLLIN, EPOLL_CTL_ADD)) return plat::fail(plat::errno_error(errno));
    return {};
  }

  // Serves until the stop event or a failure of the loop itself; closes its connections on the way out.
  void run() {
    try {
      serve();
    } catch (const std::exception& e) {
      spdlog::error("Hook server error: {}", e.what());
    }
    close_all();
  }

 private:
  // What a connection waits for; each kind has its own time limit and its own list, in which the
  // connections stand in the order they began waiting, which is also the order of their deadlines.
  enum class Wait { Request, Idle, Write, Linger, None };
  static constexpr std::size_t kWaitKinds = 4;

  struct Connection {
    Connection(int fd_, std::uint64_t id_, const HookConnectionSettings& settings) : fd(fd_), id(id_), http(settings) {}
    int fd;
    std::uint64_t id;
    HookConnection http;
    // Answers not yet taken by the peer.
    std::string out;
    std::size_t out_sent = 0;
    std::uint32_t events = 0;
    Wait wait = Wait::None;
    Clock::time_point deadline;
    std::list<Connection*>::iterator place;
    // The number of answered requests when the current request deadline was set.
    std::uint64_t request_of = 0;
    // The round of the loop in which it was accepted, and when.
    std::uint64_t round = 0;
    Clock::time_point accepted;
  };

  bool watch(int fd, std::uint64_t id, std::uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    return ::epoll_ctl(epoll_.get(), op, fd, &ev) == 0;
  }

  std::chrono::milliseconds limit_of(Wait wait) const {
    switch (wait) {
      case Wait::Request: return limits_.request_deadline;
      case Wait::Idle: return limits_.idle_timeout;
      case Wait::Write: return limits_.write_deadline;
      case Wait::Linger: return limits_.linger_time;
      case Wait::None: break;
    }
    return {};
  }

  void set_wait(Connection& c, Wait wait) {
    if (c.wait == wait) return;
    if (c.wait != Wait::None) waiting_[static_cast<std::size_t>(c.wait)].erase(c.place);
    c.wait = wait;
    if (wait == Wait::None) return;
    auto& list = waiting_[static_cast<std::size_t>(wait)];
    c.place = list.insert(list.end(), &c);
    c.deadline = Clock::now() + limit_of(wait);
  }

  void close_connection(Connection& c) {
    set_wait(c, Wait::None);
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    connections_.erase(c.id);
  }

  std::list<Connection*>& idle_list() { return waiting_[static_cast<std::size_t>(Wait::Idle)]; }
  const std::list<Connection*>& idle_list() const { return waiting_[static_cast<std::size_t>(Wait::Idle)]; }

  // At the limit an idle connection gives way to a new peer: the one that has waited longest among
  // those that have been answered at least once (idle keep-alive) or were accepted more than a second
  // ago. A newer connection that has sent nothing yet is spared, since its request may be on the way,
  // unread by a loop busy with a burst of accepts; so is one accepted in this round of the loop.
  // Only the first few in line are looked at.
  Connection* evictable() {
    const auto now = Clock::now();
    int looked = 0;
    for (Connection* c : idle_list()) {
      if (++looked > kEvictionLookahead) break;
      if (c->round == round_) continue;
      if (c->http.answered() > 0 || now - c->accepted >= kEvictionGrace) return c;
    }
    return nullptr;
  }
  bool can_evict() { return evictable() != nullptr; }

  bool close_oldest_idle() {
    Connection* c = evictable();
    if (c == nullptr) return false;
    close_connection(*c);
    return true;
  }

  void set_events(Connection& c, std::uint32_t events) {
    if (c.events == events) return;
    c.events = events;
    watch(c.fd, c.id, events, EPOLL_CTL_MOD);
  }

  void close_all() {
    for (auto& [id, c] : connections_) ::close(c->fd);
    connections_.clear();
    for (auto& list : waiting_) list.clear();
  }

  // The listener is shared by every loop; exclusive wake-ups keep a new peer from waking them all.
  // Such a watch cannot be modified, only removed and added again.
  bool watch_listener(bool on) {
    if (on) return watch(listener_, kListenerId, EPOLLIN | EPOLLEXCLUSIVE, EPOLL_CTL_ADD);
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listener_, nullptr) == 0;
  }

  void serve() {
    std::array<epoll_event, kEventsPerWait> events{};
    for (;;) {
      const int ready = ::epoll_wait(epoll_.get(), events.data(), kEventsPerWait, wait_timeout_ms());
      ++round_;
      if (ready < 0) {
        if (errno == EINTR) continue;
        spdlog::error("Hook server error: {}", plat::errno_text(errno));
        return;
      }
      // Connections first, new peers last: a request that has arrived is read before an accept can
      // push its connection out.
      bool listener_ready = false;
      for (int i = 0; i < ready; ++i) {
        const std::uint64_t id = events[i].data.u64;
        if (id == kStopId) return;
        if (id == kListenerId) {
          if (events[i].events & (EPOLLERR | EPOLLHUP)) {
            spdlog::error("Hook server error: {}", "listening socket failed");
            return;
          }
          listener_ready = true;
          continue;
        }
        // A connection closed earlier in this round may still have an event in it.
        auto found = connections_.find(id);
        if (found != connections_.end()) on_ready(*found->second, events[i].events);
      }
      if (listener_ready) accept_peers();
      expire(Clock::now());
      update_listener();
    }
  }

  // Until the nearest deadline or the end of an accept pause; -1 (no limit) when there is none.
  int wait_timeout_ms() {
    std::optional<Clock::time_point> next;
    if (accept_paused_until_) next = accept_paused_until_;
    // At the limit with no connection that may give way yet, the oldest idle one may once its grace
    // is over: wake then, to watch the listener again.
    if (connections_.size() >= max_connections_ && !idle_list().empty() && !can_evict()) {
      const auto grace_over = idle_list().front()->accepted + kEvictionGrace;
      if (!next || grace_over < *next) next = grace_over;
    }
    for (const auto& list : waiting_) {
      if (!list.empty() && (!next || list.front()->deadline < *next)) next = list.front()->deadline;
    }
    if (!next) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
  }

  void expire(Clock::time_point now) {
    if (accept_paused_until_ && *accept_paused_until_ <= now) accept_paused_until_.reset();
    for (auto& list : waiting_) {
      while (!list.empty() && list.front()->deadline <= now) close_connection(*list.front());
    }
  }

  // The listener is watched while a peer can be taken: below the limit, or at it with an idle
  // connection that may give way.
  void update_listener() {
    const bool wanted = !accept_paused_until_ && (connections_.size() < max_connections_ || can_evict());
    if (wanted == listening_) return;
    if (watch_listener(wanted)) listening_ = wanted;
  }

  void pause_accepting(int err) {
    spdlog::error("accept error: {}", plat::errno_text(err));
    accept_paused_until_ = Clock::now() + kAcceptErrorPause;
  }

  void accept_peers() {
    for (int n = 0; n < kAcceptsPerWake && !accept_paused_until_; ++n) {
      if (connections_.size() >= max_connections_ && !can_evict()) return;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return;
        if (is_connection_error(err)) continue;
        // Out of descriptors: an idle connection gives way if there is one.
        if (err == EMFILE || err == ENFILE) {
          if (close_oldest_idle()) continue;
          if (!idle_list().empty()) return;  // one may give way next round
        }
        pause_accepting(err);
        return;
      }
      // At the limit, the connection that has waited longest for a request gives way.
      if (connections_.size() >= max_connections_) close_oldest_idle();
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      const std::uint64_t id = next_id_++;
      if (!watch(fd, id, EPOLLIN, EPOLL_CTL_ADD)) {
        const int err = errno;
        ::close(fd);
        pause_accepting(err);
        return;
      }
      auto c = std::make_unique<Connection>(fd, id, settings_);
      c->events = EPOLLIN;
      c->round = round_;
      c->accepted = Clock::now();
      set_wait(*c, Wait::Idle);
      Connection& added = *c;
      connections_.emplace(id, std::move(c));
      // A peer usually sends its request right after connecting: serve it now.
      read_from(added);
    }
  }

  void on_ready(Connection& c, std::uint32_t events) {
    if (c.out_sent < c.out.size()) {
      if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) flush(c);
      return;
    }
    if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) read_from(c);
  }

  void read_from(Connection& c) {
    ssize_t n;
    do {
      n = ::recv(c.fd, chunk_.get(), kReadChunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      // The peer is gone, or has finished sending: every complete request it sent is answered by now.
      close_connection(c);
      return;
    }
    if (c.wait == Wait::Linger) return;  // dropped
    try {
      c.http.receive(std::string_view(chunk_.get(), static_cast<std::size_t>(n)), c.out);
    } catch (const std::exception& e) {
      spdlog::error("Hook connection failed: {}", e.what());
      close_connection(c);
      return;
    }
    settle(c);
  }

  // Sends what the peer can take now; false when the connection was closed.
  bool send_pending(Connection& c) {
    while (c.out_sent < c.out.size()) {
      const ssize_t n = ::send(c.fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent, MSG_NOSIGNAL);
      if (n > 0) {
        c.out_sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      close_connection(c);
      return false;
    }
    c.out.clear();
    c.out_sent = 0;
    return true;
  }

  void flush(Connection& c) {
    if (send_pending(c)) settle(c);
  }

  // After input or output: sends the answers, then sets what the connection waits for next.
  void settle(Connection& c) {
    if (!send_pending(c)) return;
    if (!c.out.empty()) {
      // The peer is not taking its answers: nothing more is read until it has.
      set_wait(c, Wait::Write);
      set_events(c, EPOLLOUT);
      return;
    }
    set_events(c, EPOLLIN);
    switch (c.http.phase()) {
      case HookConnection::Phase::Idle: set_wait(c, Wait::Idle); break;
      case HookConnection::Phase::InRequest:
        // A new request (the first, or one after an answer) starts its own deadline.
        if (c.wait != Wait::Request || c.request_of != c.http.answered()) {
          set_wait(c, Wait::None);
          set_wait(c, Wait::Request);
          c.request_of = c.http.answered();
        }
        break;
      case HookConnection::Phase::Closing: close_connection(c); break;
      case HookConnection::Phase::Lingering:
        if (c.wait != Wait::Linger) {
          ::shutdown(c.fd, SHUT_WR);
          set_wait(c, Wait::Linger);
        }
        break;
    }
  }

  const int listener_;
  const int stop_event_;
  const HookServerLimits limits_;
  const std::size_t max_connections_;
  const HookConnectionSettings settings_;
  Fd epoll_;

  // Touched by the loop's own thread only.
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;
  std::array<std::list<Connection*>, kWaitKinds> waiting_;
  std::uint64_t next_id_ = kFirstConnection;
  std::uint64_t round_ = 0;
  bool listening_ = true;
  std::optional<Clock::time_point> accept_paused_until_;
  std::unique_ptr<char[]> chunk_ = std::make_unique<char[]>(kReadChunk);
};

}  // namespace

class HookServer::Impl {
 public:
  Impl(Fd listener, Fd stop_event, std::uint16_t port) : listener_(std::move(listener)), stop_event_(std::move(stop_event)), port_(port) {}

  plat::Status create_loops(const HookServerLimits& limits) {
    const std::size_t count = std::max<std::size_t>(1, limits.threads);
    const std::size_t per_loop = std::max<std::size_t>(1, fitted_connection_limit(limits.max_connections) / count);
    for (std::size_t i = 0; i < count; ++i) {
      auto loop = std::make_unique<ServingLoop>(listener_.get(), stop_event_.get(), limits, per_loop, settings_);
      if (auto st = loop->init(); !st) return st;
      loops_.push_back(std::move(loop));
    }
    return {};
  }

  plat::Status start() {
    try {
      for (auto& loop : loops_) {
        threads_.emplace_back([this, l = loop.get()] {
          l->run();
          // However one loop ended, the server ends with it.
          request_stop();
        });
      }
    } catch (const std::system_error& e) {
      request_stop();
      wait();
      return plat::fail(plat::Error(e.what(), plat::ErrorKind::Io));
    }
    return {};
  }

  void request_stop() {
    const std::uint64_t one = 1;
    // The event stays readable from now on; every loop sees it at its next wait.
    [[maybe_unused]] auto n = ::write(stop_event_.get(), &one, sizeof one);
  }

  void wait() {
    std::lock_guard lock(join_mutex_);
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  std::uint16_t port() const { return port_; }
  HookRecordQueue& queue() { return queue_; }

 private:
  Fd listener_;
  Fd stop_event_;
  std::uint16_t port_;
  HookProcessor processor_;
  HookRecordQueue queue_;
  const HookConnectionSettings settings_{HookState{&processor_, &queue_}, port_};
  std::vector<std::unique_ptr<ServingLoop>> loops_;
  std::vector<std::thread> threads_;
  std::mutex join_mutex_;
};

plat::Result<std::unique_ptr<HookServer>> HookServer::start(std::uint16_t port, const HookServerLimits& limits) {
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
  if (auto st = impl->create_loops(limits); !st) return plat::fail(st.error());
  spdlog::info("Hook collector listening on 127.0.0.1:{}", bound_port);
  if (auto st = impl->start(); !st) return plat::fail(st.error());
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
