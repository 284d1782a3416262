/*
 * Talks HTTP/1.1 to a local server with blocking calls, over plain TCP or TLS, and lets tests send
 * raw bytes as they like. Connect returns a client even on failure and leaves the reason in
 * error_. Send and Read then go through Impl::WithStream, which picks the stream in use, while Do
 * combines them with RequestText. Read parses one response at a time and keeps surplus bytes for
 * the next call. SelfSignedPEM supplies a throwaway certificate and key for TLS tests.
 */
#include "pkg/api/http/testing/test_client.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace pkg::api::httpserver::testing {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

struct TestClient::Impl {
  net::io_context ctx;
  net::ssl::context ssl_ctx{net::ssl::context::tls_client};
  tcp::socket socket{ctx};
  // Refers to socket and is declared after it and ssl_ctx, so it is destroyed before both. Empty
  // on a plain connection.
  std::optional<net::ssl::stream<tcp::socket&>> tls;
  // Kept between reads, because one socket read may bring in the start of the next pipelined
  // response.
  boost::beast::flat_buffer buffer;

  template <class F>
  auto WithStream(F&& f) {
    // The return type is deduced from both branches, so f must return the same type for either
    // stream.
    if (tls) return f(*tls);
    return f(socket);
  }
};

std::unique_ptr<TestClient> TestClient::Connect(uint16_t port, bool tls,
                                                std::chrono::milliseconds timeout) {
  auto c = std::unique_ptr<TestClient>(new TestClient());
  c->impl_ = std::make_unique<Impl>();
  Impl& im = *c->impl_;
  boost::system::error_code ec;
  im.socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) {
    c->error_ = "connect: " + ec.message();
    return c;
  }
  timeval tv{};
  // Splits milliseconds into seconds and microseconds: 1500 gives tv_sec 1 and tv_usec 500000.
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  setsockopt(im.socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(im.socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (tls) {
    // The test certificate is self-signed and no authority would vouch for it.
    im.ssl_ctx.set_verify_mode(net::ssl::verify_none);
    im.tls.emplace(im.socket, im.ssl_ctx);
    im.tls->handshake(net::ssl::stream_base::client, ec);
    if (ec) c->error_ = "handshake: " + ec.message();
  }
  return c;
}

// Defined here because Impl is incomplete in the header.
TestClient::~TestClient() = default;

void TestClient::Send(std::string_view bytes) {
  boost::system::error_code ec;
  impl_->WithStream([&](auto& s) { return net::write(s, net::buffer(bytes), ec); });
  if (ec) error_ = "write: " + ec.message();
}

std::optional<Reply> TestClient::Read(bool head) {
  bhttp::response_parser<bhttp::string_body> p;
  // Raises the parser's default limit to 67108864 bytes so that tests can fetch large bodies.
  p.body_limit(64 << 20);
  // A HEAD response may announce a length without sending a body; unless told so, the parser would
  // wait for bytes that do not come.
  p.skip(head);
  boost::system::error_code ec;
  // Reads exactly one message. An interim 100 Continue therefore comes back as a Reply of its own,
  // and the final answer needs another call.
  impl_->WithStream([&](auto& s) { return bhttp::read(s, impl_->buffer, p, ec); });
  if (ec) {
    error_ = "read: " + ec.message();
    return std::nullopt;
  }
  Reply r;
  auto& msg = p.get();
  r.status = static_cast<int>(msg.result_int());
  for (const auto& f : msg) r.header.Add(std::string(f.name_string()), std::string(f.value()));
  r.body = std::move(msg.body());
  return r;
}

std::optional<Reply> TestClient::Do(std::string_view method, std::string_view target,
                                    std::vector<std::pair<std::string, std::string>> fields,
                                    std::string_view body) {
  Send(RequestText(method, target, std::move(fields), body));
  // Runs even if the send failed, since the server may have answered before closing its side.
  return Read(method == "HEAD");
}

bool TestClient::WaitClosed() {
  char buf[4096];
  for (;;) {
    boost::system::error_code ec;
    impl_->WithStream([&](auto& s) { return s.read_some(net::buffer(buf), ec); });
    // Data still arriving is discarded; only an error ends the loop.
    if (!ec) continue;
    // A timeout shows as "resource temporarily unavailable".
    return ec != net::error::would_block && ec != net::error::try_again;
  }
}

void TestClient::ShutdownWrite() {
  boost::system::error_code ec;
  // Acts on the TCP socket even under TLS, so no TLS closing message is sent. Responses can still
  // be read.
  impl_->socket.shutdown(tcp::socket::shutdown_send, ec);
}

std::string RequestText(std::string_view method, std::string_view target,
                        std::vector<std::pair<std::string, std::string>> fields,
                        std::string_view body) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  bool host = false;
  bool length = false;
  for (const auto& [k, v] : fields) {
    // Fields given by the caller win over the defaults, and they are written as given, so a test
    // can produce contradictory or malformed requests.
    host = host || EqualsIgnoreCase(k, "Host");
    length =
        length || EqualsIgnoreCase(k, "Content-Length") || EqualsIgnoreCase(k, "Transfer-Encoding");
  }
  if (!host) out.append("Host: 127.0.0.1\r\n");
  for (const auto& [k, v] : fields) out.append(k).append(": ").append(v).append("\r\n");
  // A three-byte body without a length field gets "Content-Length: 3". An empty body gets none,
  // and Transfer-Encoding suppresses it as well.
  if (!body.empty() && !length)
    out.append("Content-Length: " + std::to_string(body.size()) + "\r\n");
  out.append("\r\n").append(body);
  return out;
}

std::pair<std::string, std::string> SelfSignedPEM() {
  namespace fs = std::filesystem;
  // The process id separates test programs running side by side, whose rand sequences would be the
  // same without seeding; rand separates calls within one program.
  fs::path dir = fs::temp_directory_path() /
                 ("test-cert-" + std::to_string(::getpid()) + "-" + std::to_string(rand()));
  fs::create_directories(dir);
  const std::string cert = (dir / "cert.pem").string();
  const std::string key = (dir / "key.pem").string();
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  std::pair<std::string, std::string> out;
  // If the openssl command is absent or fails, the result is a pair of empty strings.
  if (std::system(cmd.c_str()) == 0) {
    auto slurp = [](const std::string& p) {
      std::ifstream in(p);
      return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    // Both files are read into memory before the directory is removed below. The certificate comes
    // first, then the key.
    out = {slurp(cert), slurp(key)};
  }
  fs::remove_all(dir);
  return out;
}

}  // namespace pkg::api::httpserver::testing
