// Holds a crowd of connections to the hook receiver until SIGINT or SIGTERM, for measuring how the
// receiver answers others meanwhile.
//
//   hooks_crowd <port> <idle> [trickling]
//
// `idle` connections each send one GET /health and then stay open without a word. `trickling`
// connections send one byte of a never-ending request head per second, and come back when the
// receiver closes them. Prints one line when the crowd is in place.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tidewright/src/hooks/tests/loopback_peer.hpp"

namespace {

std::atomic<bool> g_done{false};

void on_signal(int) { g_done = true; }

using tw::testing::offer;
using tw::testing::open_peer;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: hooks_crowd <port> <idle> [trickling]\n");
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::stoul(argv[1]));
  const int idle_count = std::stoi(argv[2]);
  const int trickling_count = argc > 3 ? std::stoi(argv[3]) : 0;

  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::signal(SIGINT, on_signal);
  ::signal(SIGTERM, on_signal);

  const std::string host = "Host: localhost:" + std::to_string(port) + "\r\n";
  const std::string request = "GET /health HTTP/1.1\r\n" + host + "\r\n";
  const std::string trickle = "GET /health HTTP/1.1\r\n" + host + "X-Pad: ";

  std::vector<int> idle;
  for (int i = 0; i < idle_count; ++i) {
    const int fd = open_peer(port);
    if (fd >= 0) offer(fd, request);
    idle.push_back(fd);
  }
  struct Trickler {
    int fd;
    std::size_t sent;
  };
  std::vector<Trickler> tricklers;
  for (int i = 0; i < trickling_count; ++i) tricklers.push_back({open_peer(port), 0});
  std::printf("crowd in place: %d idle, %d trickling\n", idle_count, trickling_count);
  std::fflush(stdout);

  long returns = 0;
  while (!g_done) {
    for (auto& t : tricklers) {
      const char next = t.sent < trickle.size() ? trickle[t.sent] : 'x';
      if (t.fd >= 0 && offer(t.fd, std::string_view(&next, 1))) {
        ++t.sent;
        continue;
      }
      if (t.fd >= 0) ::close(t.fd);
      t = {open_peer(port), 0};
      ++returns;
    }
    for (int i = 0; i < 10 && !g_done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (int fd : idle) ::close(fd);
  for (auto& t : tricklers) ::close(t.fd);
  std::printf("trickling peers that came back: %ld\n", returns);
  return 0;
}
