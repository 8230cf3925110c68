/*
 * Samples the kernel's send counters for this process's sockets to one server, and tells from
 * successive samples whether a call's earlier bytes are still being acknowledged. The addresses
 * are resolved once; a look then walks the descriptor table, keeps the sockets whose peer matches
 * and sums their counters. The last sum is cached under a mutex, so callers sharing a LinkProgress
 * can share a walk. OwnBytesProgress keeps one call's position and previous acknowledged sum
 * without a lock of its own.
 */
#include "tidewright/src/ingestion/flight/link_progress.hpp"

#include <dirent.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tw::flight {

LinkProgress::LinkProgress(std::vector<sockaddr_storage> addresses, std::uint16_t port)
    : addresses_(std::move(addresses)), port_(port) {}

std::shared_ptr<LinkProgress> LinkProgress::for_host(const std::string& host, std::uint16_t port) {
  std::string name = host;
  // getaddrinfo takes an IPv6 literal without its URL brackets, so "[::1]" becomes "::1".
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  std::vector<sockaddr_storage> addresses;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A failed lookup is not reported: the list stays empty, and is_server then matches on the port
  // alone.
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) == 0) {
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
      sockaddr_storage s{};
      std::memcpy(&s, a->ai_addr, a->ai_addrlen);
      addresses.push_back(s);
    }
    ::freeaddrinfo(found);
  }
  return std::make_shared<LinkProgress>(std::move(addresses), port);
}

bool LinkProgress::is_server(const sockaddr_storage& peer) const {
  if (peer.ss_family == AF_INET) {
    const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
    if (ntohs(p.sin_port) != port_) return false;
    if (addresses_.empty()) return true;
    for (const auto& a : addresses_) {
      if (a.ss_family == AF_INET &&
          reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr == p.sin_addr.s_addr) {
        return true;
      }
    }
    return false;
  }
  if (peer.ss_family == AF_INET6) {
    const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
    if (ntohs(p.sin6_port) != port_) return false;
    if (addresses_.empty()) return true;
    for (const auto& a : addresses_) {
      if (a.ss_family == AF_INET6 &&
          std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, &p.sin6_addr, sizeof p.sin6_addr) == 0) {
        return true;
      }
      // An IPv4 server reached through a mapped address.
      if (a.ss_family == AF_INET && IN6_IS_ADDR_V4MAPPED(&p.sin6_addr) &&
          std::memcmp(&reinterpret_cast<const sockaddr_in&>(a).sin_addr, &p.sin6_addr.s6_addr[12], 4) == 0) {
        return true;
      }
    }
    return false;
  }
  return false;
}

LinkProgress::Counts LinkProgress::look() const {
  Counts sum;
  // Stamped before the counters are read, so a look dated after a write has surely seen that
  // write's bytes. Stamping at the end would lose this guarantee, which moved relies on.
  sum.at = Clock::now();
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return sum;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor that opendir itself holds for
    // this walk.
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    struct stat st {};
    if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // Fails for sockets without a peer, such as listening ones, which are passed over.
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    if (!is_server(peer)) continue;
    tcp_info info{};
    socklen_t info_length = sizeof info;
    if (::getsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_INFO, &info, &info_length) != 0) continue;
    int queued = 0;
    if (::ioctl(static_cast<int>(fd), SIOCOUTQ, &queued) != 0) queued = 0;
    sum.acked += info.tcpi_bytes_acked;
    // SIOCOUTQ gives the bytes still unacknowledged, whether sent or not. With 1000 acknowledged
    // and 300 queued, 1300 have been written.
    sum.written += info.tcpi_bytes_acked + static_cast<std::uint64_t>(queued > 0 ? queued : 0);
  }
  ::closedir(dir);
  return sum;
}

LinkProgress::Counts LinkProgress::counts(Clock::time_point not_before) {
  std::lock_guard lock(mutex_);
  // A default time means no look has been made yet. The lock is held during the walk, so a second
  // caller waits and can then reuse the fresh result.
  if (last_.at == Clock::time_point{} || last_.at < not_before) last_ = look();
  return last_;
}

bool OwnBytesProgress::moved(LinkProgress& link, Clock::time_point last_write, Clock::time_point now) {
  // True until a look later than this write has set the position; if that fails, the next call
  // tries again.
  const bool wrote = last_write > position_after_;
  // After a write, a look taken since: its position is past every byte the write put in the socket.
  const auto counts = link.counts(wrote ? std::max(last_write + std::chrono::nanoseconds(1), now - kLookAge)
                                        : now - kLookAge);
  // The extra nanosecond above makes a cached look stamped exactly at the write too old, so this
  // strict comparison can succeed.
  if (wrote && counts.at > last_write) {
    position_ = counts.written;
    position_after_ = last_write;
  }
  // The previous sum must lie below the position. With the position at 1300, going from 1000 to
  // 1200 is progress, but going from 1300 to 1500 is only later bytes. The first call has no
  // previous sum and returns false, as does a sum that falls because a socket closed.
  const bool took = acked_ && counts.acked > *acked_ && *acked_ < position_;
  acked_ = counts.acked;
  return took;
}

}  // namespace tw::flight
