// One HTTP/2 connection of a TLS Listener (the client chose "h2" in ALPN).
//
// Every request (stream) runs the same chain on the worker pool as an
// HTTP/1.1 request, with Request::protocol() "HTTP/2.0"; streams of one
// connection run concurrently. The chain starts as soon as a request's header
// block has arrived; its body streams in behind it under flow control: the
// stream's window is opened by what the handler has read, so a connection
// holds at most kH2ConnectionWindow unread body bytes. The limits are those
// of HTTP/1.1 (ServeOptions): header_timeout for each header block and for a
// connection without streams, max_header_bytes (431), max_body_bytes (reads
// past it fail with ErrBodyTooLarge()), body_idle_timeout for a read that
// waits (408). A stream that the client resets cancels its request's context
// as a hang-up does. Answers wait in memory only as far as the client's flow
// control allows sending them; the number of streams open at once, and thus
// of answers waiting, is kH2MaxConcurrentStreams. A graceful stop sends
// GOAWAY: streams already begun are answered, later ones are refused.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "pkg/api/http/listener.h"
#include "pkg/api/http/session.h"

namespace pkg::api::httpserver {

// SETTINGS_MAX_CONCURRENT_STREAMS.
inline constexpr uint32_t kH2MaxConcurrentStreams = 250;
// SETTINGS_INITIAL_WINDOW_SIZE: request body bytes one stream may have in
// flight ahead of its handler.
inline constexpr int32_t kH2StreamWindow = 256 * 1024;
// The connection's receive window: body bytes all streams together may have
// in flight ahead of their handlers.
inline constexpr int32_t kH2ConnectionWindow = 2 * 1024 * 1024;

// Serves HTTP/2 on `stream`, whose TLS handshake is done. Start() it on
// `ctx`.
std::shared_ptr<SessionBase> NewH2Session(
    Listener::Impl& l, boost::asio::io_context& ctx,
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream, std::string remote_addr,
    uint16_t remote_port);

}  // namespace pkg::api::httpserver
