// A TCP relay for tests: listens on a free loopback port, writes that port as
// one line to standard output, and copies bytes both ways between each
// accepted connection and a new connection to <host> <port>. Tests pause it
// (SIGSTOP) to play a peer that accepts connections and then says nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

int Connect(const char* host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host, &addr.sin_addr) != 1 ||
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Copies what `from` has to `to`; false when either side is done.
bool Pump(int from, int to) {
  char buf[65536];
  ssize_t n = read(from, buf, sizeof buf);
  if (n <= 0) return false;
  for (ssize_t off = 0; off < n;) {
    ssize_t w = write(to, buf + off, static_cast<size_t>(n - off));
    if (w <= 0) return false;
    off += w;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tcp_relay <upstream IPv4 address> <upstream port>\n");
    return 2;
  }
  const int upstream_port = std::atoi(argv[2]);
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 128) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("tcp_relay: listen");
    return 1;
  }
  std::printf("%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  struct Pair {
    int client, upstream;
  };
  std::vector<Pair> pairs;
  while (true) {
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    for (const Pair& p : pairs) {
      fds.push_back({p.client, POLLIN, 0});
      fds.push_back({p.upstream, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      int c = accept(listener, nullptr, nullptr);
      if (c >= 0) {
        int u = Connect(argv[1], upstream_port);
        if (u < 0) {
          close(c);
        } else {
          pairs.push_back({c, u});
        }
      }
    }
    std::vector<Pair> open;
    for (size_t i = 0; i < fds.size() / 2; ++i) {
      const Pair& p = pairs[i];
      bool ok = true;
      if (fds[1 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) ok = Pump(p.client, p.upstream);
      if (ok && (fds[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR))) {
        ok = Pump(p.upstream, p.client);
      }
      if (ok) {
        open.push_back(p);
      } else {
        close(p.client);
        close(p.upstream);
      }
    }
    // Connections accepted in this round come after the polled ones.
    for (size_t i = fds.size() / 2; i < pairs.size(); ++i) open.push_back(pairs[i]);
    pairs = std::move(open);
  }
}
