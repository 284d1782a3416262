/*
 * Runs a loopback TCP proxy whose accept thread starts one thread for each connection and hands it
 * a copy of the fault in force at that moment. Set changes the fault and shuts the open sockets
 * down, which wakes the threads blocked on them; they then close their own sockets. The mutex
 * guards the fault, the listening socket, the set of open sockets and the thread list, while the
 * byte and connection counters are atomic. The destructor must end the accept thread before it
 * joins the connection threads, so that no new ones appear.
 */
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

// send may take a part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed peer
// into an error return; without it SIGPIPE could end the whole test program.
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
  // 17 is the length of the search text, two bytes of CRLF and 15 of "content-length:". strtoull
  // skips the blanks before the number.
  return std::strtoull(lower.c_str() + at + 17, nullptr, 10);
}

// Ends a connection with a reset instead of an orderly close.
void Reset(int fd) {
  // Linger on with a time of 0 makes close send a reset. Nothing is sent here yet: the reset goes
  // out when Forget closes the socket.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// `in` (a request head ending at `head_end`, then any body bytes) with
// "Connection: close" in place of the client's own connection options, so
// that the upstream ends the connection after its answer.
std::string OneRequestOnly(std::string_view in, size_t head_end) {
  // The last field keeps its CRLF this way. For "GET / HTTP/1.1" without fields, head_end is 18
  // and head is 16 bytes long, so the loop below starts at its end and copies nothing.
  std::string_view head = in.substr(0, head_end - 2);  // up to the blank line's CRLF
  const size_t line_end = head.find("\r\n");
  std::string out(head.substr(0, line_end));
  out += "\r\nConnection: close\r\n";
  for (size_t at = line_end + 2; at < head.size();) {
    size_t next = head.find("\r\n", at);
    if (next == std::string_view::npos) next = head.size();
    std::string field(head.substr(at, next - at));
    std::string lower = field;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (!lower.starts_with("connection:") && !lower.starts_with("keep-alive:")) {
      out += field + "\r\n";
    }
    at = next + 2;
  }
  out += "\r\n";
  out += in.substr(head_end);
  return out;
}

}  // namespace

std::unique_ptr<FaultProxy> FaultProxy::Start(uint16_t upstream_port) {
  std::unique_ptr<FaultProxy> p(new FaultProxy());
  p->upstream_port_ = upstream_port;
  // On failure the half-built object is destroyed, which is why the destructor tests each
  // descriptor and whether the thread was started.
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
  // Joined without the lock, because each connection thread takes it in Forget before it can end.
  for (auto& t : threads) t.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

FaultProxy::Match FaultProxy::Method(std::string method, std::string part) {
  // The blank added to the method keeps "GET" from matching a longer word that begins with it. The
  // target ends at the next blank, so the HTTP version is not searched.
  return [method = std::move(method) + " ", part = std::move(part)](std::string_view line) {
    if (!line.starts_with(method)) return false;
    std::string_view target = line.substr(method.size());
    target = target.substr(0, target.find(' '));
    return target.find(part) != std::string_view::npos;
  };
}

size_t FaultProxy::ReadHead(int client, std::string& in) {
  char buf[4096];
  size_t end;
  // Bytes already in `in` are searched before anything is received, so Serve can call this again
  // on a head it has read. Body bytes that came along stay in `in`.
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = recv(client, buf, sizeof buf, 0);
    if (n <= 0) return std::string::npos;
    in.append(buf, static_cast<size_t>(n));
  }
  return end + 4;
}

bool FaultProxy::Listen() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // port_ is 0 on the first call, so the kernel picks a port; it is stored below, and a reopening
  // after kDown binds the same one.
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
  // Must stay outside the block above: CloseAll locks mu_ itself, and a std::mutex can't be locked
  // twice by one thread.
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
    // Set may have closed or replaced the socket between the poll and this lock, in which case the
    // poll result is out of date.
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
  // Closing under the lock that also guards the erase keeps CloseAll from shutting down a
  // descriptor number that has been reused.
  close(fd);
}

void FaultProxy::CloseAll() {
  std::lock_guard lock(mu_);
  // Only shuts down, which makes a blocked recv or poll return; the serving thread remains the one
  // that closes the descriptor.
  for (int fd : open_) shutdown(fd, SHUT_RDWR);
}

void FaultProxy::Serve(int client, Fault fault) {
  char buf[16384];
  // Bytes read from the client that are still to be handled.
  std::string pending;
  if (fault.only && fault.kind != Fault::Kind::kDown) {
    const size_t head_end = ReadHead(client, pending);
    if (head_end == std::string::npos) {
      Forget(client);
      return;
    }
    if (!fault.only(std::string_view(pending).substr(0, pending.find("\r\n")))) {
      fault = Fault::Pass();
      pending = OneRequestOnly(pending, head_end);
    }
  }
  switch (fault.kind) {
    case Fault::Kind::kDown:
    case Fault::Kind::kStall:
      while (recv(client, buf, sizeof buf, 0) > 0) {
      }
      break;
    case Fault::Kind::kAnswer: {
      std::string& in = pending;
      const size_t head_end = ReadHead(client, in);
      if (head_end == std::string::npos) break;
      size_t want = head_end + ContentLength(std::string_view(in).substr(0, head_end - 2));
      // Takes in the whole body before answering, since closing a socket with unread data can
      // cause a reset that costs the client the reply. The drain after the shutdown serves the
      // same end.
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
      // Passes `size` bytes of requests upstream, fewer when the budget runs
      // out (then `cut` is set); false when the upstream stopped reading.
      auto upstream = [&](const char* data, size_t size) {
        // fetch_add gives every connection its own range of the budget. With a budget of 100, 80
        // bytes counted and 50 arriving, 20 are sent and the connection is cut; the counter stands
        // at 130, so later connections are reset before they reach the upstream.
        const size_t before = forwarded_.fetch_add(size);
        if (budget && before + size > fault.reply_bytes) {
          size = before < fault.reply_bytes ? fault.reply_bytes - before : 0;
          cut = true;
        }
        return SendAll(up, data, size);
      };
      // Bytes read while matching the request line are no longer in the socket, so poll would not
      // report them; they go first.
      bool open = pending.empty() || upstream(pending.data(), pending.size());
      while (open && !cut) {
        pollfd fds[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
        if (poll(fds, 2, -1) <= 0) break;
        if (fds[0].revents) {
          ssize_t n = recv(client, buf, sizeof buf, 0);
          if (n <= 0 || !upstream(buf, static_cast<size_t>(n))) break;
          if (cut) break;
        }
        if (fds[1].revents) {
          ssize_t n = recv(up, buf, sizeof buf, 0);
          if (n <= 0) break;
          size_t count = static_cast<size_t>(n);
          if (fault.kind == Fault::Kind::kCut && passed + count >= fault.reply_bytes) {
            // With a limit of 10 and 4 bytes passed, a block of 16 is trimmed to 6.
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
