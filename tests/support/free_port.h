// Ports for servers that tests start. They are drawn below the kernel's range
// for outgoing connections (32768 and up), so a client socket of a test
// running alongside can never take one between the pick and the listen, and
// a port is never handed out twice in one process.
#pragma once

#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

namespace kovra::testing {

inline int FreeListenPort() {
  static std::mutex mu;
  static std::set<int> handedOut;
  static std::mt19937 rng(std::random_device{}());
  std::lock_guard lock(mu);
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int port = pick(rng);
    if (handedOut.count(port)) continue;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) {
      handedOut.insert(port);
      return port;
    }
  }
  return 0;
}

}  // namespace kovra::testing
