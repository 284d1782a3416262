/*
 * Runs an nghttp2 client session by hand over one TLS socket on the loopback address, without
 * threads or locks. Starting, sending, resetting and pinging only queue work in the session. Bytes
 * move when Flush writes what the library has ready and when ReadSome feeds it what arrived, and
 * Until alternates the two. While reading, the library calls back into Impl, which files headers,
 * data and stream ends in the client's stream map. Connect must have negotiated "h2" before
 * streams are opened, because the session is created only then.
 */
#include "pkg/api/http/testing/h2_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace pkg::api::httpserver::testing {

using Clock = std::chrono::steady_clock;

struct H2Client::Impl {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  nghttp2_session* session = nullptr;
  H2Client* client = nullptr;

  // Connect can return before some handles exist, so each is checked. Freeing the SSL object does
  // not close the descriptor set with SSL_set_fd, so that is closed separately, and last.
  ~Impl() {
    if (session != nullptr) nghttp2_session_del(session);
    if (ssl != nullptr) SSL_free(ssl);
    if (ctx != nullptr) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }

  // Waits until the socket is ready for `events`; false at the deadline.
  bool WaitFd(short events, Clock::time_point deadline) const {
    // A negative poll result, such as an interrupted call, goes round again with the remaining
    // time recomputed, so retries do not extend the deadline. With 0 ms left, poll still checks
    // once without blocking.
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() < 0) return false;
      pollfd p{fd, events, 0};
      int rv = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rv > 0) return true;
      if (rv == 0) return false;
    }
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* c = static_cast<Impl*>(user)->client;
    auto& r = c->streams_[frame->hd.stream_id].reply;
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      r.status = std::atoi(v.c_str());
    } else {
      r.header.Add(std::move(n), std::move(v));
    }
    return 0;
  }

  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* user) {
    // The library reopens the flow-control windows itself as it takes in data, so the server is
    // held back only while nobody calls ReadSome.
    static_cast<Impl*>(user)->client->streams_[id].reply.body.append(
        reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<Impl*>(user)->client;
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      c->goaway_ = true;
      c->goaway_code_ = frame->goaway.error_code;
    } else if (frame->hd.type == NGHTTP2_RST_STREAM) {
      // Recorded before OnClose runs for the same stream, so a reset with code 0 still counts as a
      // reset.
      auto& r = c->streams_[frame->hd.stream_id].reply;
      r.reset = true;
      r.reset_code = frame->rst_stream.error_code;
    } else if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
      ++c->pongs_;
    }
    return 0;
  }

  static int OnClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    auto& r = static_cast<Impl*>(user)->client->streams_[id].reply;
    r.closed = true;
    // Covers streams that end with an error without a received RST_STREAM, such as one the client
    // reset itself. A code already taken from the server's frame is kept.
    if (code != NGHTTP2_NO_ERROR && !r.reset) {
      r.reset = true;
      r.reset_code = code;
    }
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source*, void* user) {
    auto& s = static_cast<Impl*>(user)->client->streams_[id];
    // With 20000 bytes pending and a length of 16384, the first call hands over 16384 and the next
    // 3616, which carries the end flag if the body was ended. An empty buffer on an unfinished
    // body defers the stream until Send resumes it.
    const size_t n = std::min(length, s.pending.size());
    std::memcpy(buf, s.pending.data(), n);
    s.pending.erase(0, n);
    s.sent += n;
    if (s.pending.empty()) {
      if (s.end) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (n == 0) {
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    return static_cast<ssize_t>(n);
  }
};

std::unique_ptr<H2Client> H2Client::Connect(uint16_t port, Options options) {
  // A write to a connection the server has closed fails instead of ending
  // the test.
  ::signal(SIGPIPE, SIG_IGN);
  auto c = std::unique_ptr<H2Client>(new H2Client());
  c->impl_ = std::make_unique<Impl>();
  c->timeout_ = options.timeout;
  Impl& im = *c->impl_;
  im.client = c.get();
  im.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connects while the socket is still blocking; the switch to non-blocking comes afterwards, so
  // that the TLS calls can be bounded by WaitFd.
  if (::connect(im.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    c->error_ = std::string("connect: ") + std::strerror(errno);
    return c;
  }
  int one = 1;
  setsockopt(im.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(im.fd, F_SETFL, ::fcntl(im.fd, F_GETFL) | O_NONBLOCK);

  im.ctx = SSL_CTX_new(TLS_client_method());
  std::string alpn;
  // ALPN wants each name preceded by a length byte: "h2" and "http/1.1" become 2, "h2", 8,
  // "http/1.1".
  for (const auto& p : options.alpn) alpn.append(1, static_cast<char>(p.size())).append(p);
  SSL_CTX_set_alpn_protos(im.ctx, reinterpret_cast<const unsigned char*>(alpn.data()),
                          static_cast<unsigned>(alpn.size()));
  im.ssl = SSL_new(im.ctx);
  SSL_set_fd(im.ssl, im.fd);
  const auto deadline = Clock::now() + options.timeout;
  for (;;) {
    int rv = SSL_connect(im.ssl);
    if (rv == 1) break;
    int err = SSL_get_error(im.ssl, rv);
    short ev = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (ev == 0 || !im.WaitFd(ev, deadline)) {
      c->error_ = "handshake failed";
      return c;
    }
  }
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(im.ssl, &proto, &len);
  c->alpn_.assign(reinterpret_cast<const char*>(proto), len);
  // Another protocol, or none, is not an error: ok() stays true and alpn() tells the choice, but
  // there is no session, so Until returns false at once.
  if (c->alpn_ != "h2") return c;

  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Impl::OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Impl::OnData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Impl::OnFrameRecv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Impl::OnClose);
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  nghttp2_option_set_peer_max_concurrent_streams(opt, options.streams_before_settings);
  // Header blocks as large as a test wants (the library stops at 64 KiB,
  // counting each field as if it were sent literally).
  nghttp2_option_set_max_send_header_block_length(opt, 64 << 20);
  // The session copies the callbacks and options, so both are deleted right after. It keeps the
  // pointer to Impl, whose heap address stays fixed for the client's life.
  nghttp2_session_client_new2(&im.session, cbs, &im, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(options.window)}};
  nghttp2_submit_settings(im.session, NGHTTP2_FLAG_NONE, settings, 1);
  // The SETTINGS value above sizes stream windows only; the connection window starts at 65535 and
  // grows by WINDOW_UPDATE on stream 0. For 1048576 the increment is 983041.
  if (options.connection_window > 65535) {
    nghttp2_session_set_local_window_size(im.session, NGHTTP2_FLAG_NONE, 0,
                                          options.connection_window);
  }
  return c;
}

H2Client::~H2Client() = default;

int32_t H2Client::Start(std::string_view method, std::string_view path, const Fields& fields,
                        bool has_body) {
  std::vector<std::pair<std::string, std::string>> all = {{":method", std::string(method)},
                                                          {":scheme", "https"},
                                                          {":authority", "localhost"},
                                                          {":path", std::string(path)}};
  for (const auto& f : fields) all.push_back(f);
  std::vector<nghttp2_nv> nva;
  // Bound by reference because the entries point into these strings. Without no-copy flags the
  // library copies them during submission, so they may go when Start returns.
  for (auto& [n, v] : all) {
    nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                   n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider prd{};
  prd.read_callback = &Impl::ReadBody;
  const int32_t id = nghttp2_submit_request(impl_->session, nullptr, nva.data(), nva.size(),
                                            has_body ? &prd : nullptr, nullptr);
  // Creates the stream's state at once; a failed submission returns a negative id and leaves none.
  if (id > 0) streams_[id];
  return id;
}

void H2Client::Send(int32_t id, std::string_view data, bool end) {
  auto& s = streams_[id];
  s.pending.append(data);
  s.end = s.end || end;
  // The result is ignored: a stream that was not deferred finds the new bytes when ReadBody next
  // runs.
  nghttp2_session_resume_data(impl_->session, id);
}

void H2Client::Reset(int32_t id, uint32_t code) {
  nghttp2_submit_rst_stream(impl_->session, NGHTTP2_FLAG_NONE, id, code);
}

void H2Client::Ping() { nghttp2_submit_ping(impl_->session, NGHTTP2_FLAG_NONE, nullptr); }

bool H2Client::Flush(Clock::time_point deadline) {
  Impl& im = *impl_;
  for (;;) {
    // The library owns this chunk and keeps it valid only until the next call, so it is written
    // out completely before more is requested.
    const uint8_t* data;
    ssize_t n = nghttp2_session_mem_send(im.session, &data);
    if (n <= 0) return n == 0;
    size_t off = 0;
    while (off < static_cast<size_t>(n)) {
      // After a wait OpenSSL expects the same write again, which holds because the offset moves
      // only on success.
      int w = SSL_write(im.ssl, data + off, static_cast<int>(n - off));
      if (w > 0) {
        off += static_cast<size_t>(w);
        continue;
      }
      int err = SSL_get_error(im.ssl, w);
      short ev = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
      // A write that fails outright (EPIPE, reset) means the server has
      // closed the connection, even when its last frames were never read.
      if (ev == 0) eof_ = true;
      if (ev == 0 || !im.WaitFd(ev, deadline)) return false;
    }
  }
}

bool H2Client::ReadSome(std::chrono::milliseconds wait) {
  Impl& im = *impl_;
  // Bytes already decrypted inside OpenSSL are invisible to poll, so they are checked first. A
  // quiet socket returns true: nothing arrived, but the connection still stands.
  if (SSL_pending(im.ssl) == 0 && !im.WaitFd(POLLIN, Clock::now() + wait)) return true;
  char buf[16384];
  for (;;) {
    int r = SSL_read(im.ssl, buf, sizeof buf);
    if (r > 0) {
      // Parsing may queue frames in return, such as acknowledgements and window updates, which the
      // next Flush writes.
      if (nghttp2_session_mem_recv(im.session, reinterpret_cast<uint8_t*>(buf),
                                   static_cast<size_t>(r)) < 0) {
        error_ = "protocol error";
        return false;
      }
      continue;
    }
    int err = SSL_get_error(im.ssl, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return true;
    eof_ = true;
    return false;
  }
}

bool H2Client::Until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  if (!impl_ || impl_->session == nullptr) return false;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // A failed write or read still asks done(), since frames taken in earlier may have met the
    // condition.
    if (!Flush(deadline)) return done();
    if (done()) return true;
    if (Clock::now() >= deadline || eof_) return false;
    // Short waits let the loop flush and test the deadline again about every 20 ms on a silent
    // connection.
    if (!ReadSome(std::chrono::milliseconds(20))) return done();
  }
}

std::optional<H2Reply> H2Client::Wait(int32_t id) {
  // A reset stream counts as closed too, so callers tell it from a complete answer by the reply's
  // reset flag.
  if (!Until([&] { return streams_[id].reply.closed; }, timeout_)) return std::nullopt;
  return streams_[id].reply;
}

std::optional<H2Reply> H2Client::Do(std::string_view method, std::string_view path,
                                    const Fields& fields, std::optional<std::string_view> body) {
  int32_t id = Start(method, path, fields, body.has_value());
  if (id <= 0) return std::nullopt;
  // An empty body differs from none: it is ended by a DATA frame, whereas without a body the
  // request ends with its headers.
  if (body) Send(id, *body, true);
  return Wait(id);
}

// Also true when flow control holds body bytes back, as the library then has nothing it may send;
// body_sent() shows how far the body got.
bool H2Client::WriteOnly(std::chrono::milliseconds limit) { return Flush(Clock::now() + limit); }

}  // namespace pkg::api::httpserver::testing
