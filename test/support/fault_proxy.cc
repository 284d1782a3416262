#include "test/support/fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

namespace testsupport {

namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Content-Length of a request head, 0 when absent.
size_t ContentLength(std::string_view head) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return std::strtoull(lower.c_str() + at + 17, nullptr, 10);
}

// Ends a connection with a reset instead of an orderly close.
void Reset(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace

std::unique_ptr<FaultProxy> FaultProxy::Start(uint16_t upstream_port) {
  std::unique_ptr<FaultProxy> p(new FaultProxy());
  p->upstream_port_ = upstream_port;
  if (pipe(p->wake_) != 0 || !p->Listen()) return nullptr;
  p->acceptor_ = std::thread([raw = p.get()] { raw->AcceptLoop(); });
  return p;
}

FaultProxy::~FaultProxy() {
  stopping_ = true;
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
  CloseAll();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

bool FaultProxy::Listen() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = Loopback(port_);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1024) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return false;
  }
  port_ = ntohs(addr.sin_port);
  listen_fd_ = fd;
  return true;
}

void FaultProxy::Set(Fault fault) {
  {
    std::lock_guard lock(mu_);
    fault_ = std::move(fault);
    forwarded_ = 0;
    bool down = fault_.kind == Fault::Kind::kDown;
    // The listening socket is opened and closed here, under the lock that the
    // accept loop takes before each poll, so that no accept sees a closed fd.
    if (down && listen_fd_ >= 0) {
      close(listen_fd_);
      listen_fd_ = -1;
    } else if (!down && listen_fd_ < 0) {
      Listen();
    }
  }
  CloseAll();
}

void FaultProxy::AcceptLoop() {
  while (!stopping_) {
    int fd;
    {
      std::lock_guard lock(mu_);
      fd = listen_fd_;
    }
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {fd, POLLIN, 0}};
    // A short timeout picks up a listening socket opened or closed by Set.
    int n = poll(fds, fd >= 0 ? 2 : 1, 20);
    if (n <= 0) continue;
    if (fds[0].revents) break;
    std::lock_guard lock(mu_);
    if (listen_fd_ != fd) continue;
    int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++accepted_;
    open_.insert(client);
    threads_.emplace_back([this, client, fault = fault_] { Serve(client, fault); });
  }
}

void FaultProxy::Track(int fd) {
  std::lock_guard lock(mu_);
  open_.insert(fd);
}

void FaultProxy::Forget(int fd) {
  std::lock_guard lock(mu_);
  open_.erase(fd);
  close(fd);
}

void FaultProxy::CloseAll() {
  std::lock_guard lock(mu_);
  for (int fd : open_) shutdown(fd, SHUT_RDWR);
}

void FaultProxy::Serve(int client, Fault fault) {
  char buf[16384];
  switch (fault.kind) {
    case Fault::Kind::kDown:
    case Fault::Kind::kStall:
      while (recv(client, buf, sizeof buf, 0) > 0) {
      }
      break;
    case Fault::Kind::kAnswer: {
      std::string in;
      size_t head_end = std::string::npos;
      while (head_end == std::string::npos) {
        ssize_t n = recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        head_end = in.find("\r\n\r\n");
      }
      if (head_end == std::string::npos) break;
      size_t want = head_end + 4 + ContentLength(std::string_view(in).substr(0, head_end + 2));
      while (in.size() < want) {
        ssize_t n = recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      SendAll(client, fault.reply.data(), fault.reply.size());
      shutdown(client, SHUT_WR);
      while (recv(client, buf, sizeof buf, 0) > 0) {
      }
      break;
    }
    case Fault::Kind::kPass:
    case Fault::Kind::kCut:
    case Fault::Kind::kBudget: {
      const bool budget = fault.kind == Fault::Kind::kBudget;
      if (budget && forwarded_.load() >= fault.reply_bytes) {
        Reset(client);
        break;
      }
      int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr = Loopback(upstream_port_);
      if (up < 0 || connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (up >= 0) close(up);
        Reset(client);
        break;
      }
      Track(up);
      size_t passed = 0;
      bool cut = false;
      while (!cut) {
        pollfd fds[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
        if (poll(fds, 2, -1) <= 0) break;
        if (fds[0].revents) {
          ssize_t n = recv(client, buf, sizeof buf, 0);
          if (n <= 0) break;
          size_t count = static_cast<size_t>(n);
          const size_t before = forwarded_.fetch_add(count);
          if (budget && before + count > fault.reply_bytes) {
            count = before < fault.reply_bytes ? fault.reply_bytes - before : 0;
            cut = true;
          }
          if (!SendAll(up, buf, count)) break;
          if (cut) break;
        }
        if (fds[1].revents) {
          ssize_t n = recv(up, buf, sizeof buf, 0);
          if (n <= 0) break;
          size_t count = static_cast<size_t>(n);
          if (fault.kind == Fault::Kind::kCut && passed + count >= fault.reply_bytes) {
            count = fault.reply_bytes - passed;
            cut = true;
          }
          passed += count;
          if (!SendAll(client, buf, count)) break;
        }
      }
      if (cut) Reset(client);
      Forget(up);
      break;
    }
  }
  Forget(client);
}

}  // namespace testsupport
