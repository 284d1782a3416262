// One HTTP/2 connection of a TLS Listener (the client chose "h2" in ALPN).
//
// Every request (stream) runs the same chain on the worker pool as an
// HTTP/1.1 request, with Request::protocol() "HTTP/2.0"; streams of one
// connection run concurrently. Request bodies arrive under flow control: the
// server opens a stream's window only by what the handler has read. The
// chain starts once the body has arrived whole, or as soon as its unread
// part fills the stream's window (kH2StreamWindow; the client can send no
// more before the handler reads) or the bodies waiting on the connection
// fill half of its window: a client that trickles a small body holds no
// worker, and a large upload streams to its handler instead of being held
// whole. The limits are those of HTTP/1.1 (ServeOptions): header_timeout for
// each header block and for a connection without streams (then GOAWAY),
// max_header_bytes (431), max_body_bytes (the chain runs with what has
// arrived; a read past it fails with ErrBodyTooLarge()), body_idle_timeout
// (408 before the chain starts; a read that waits that long fails with 408).
// A stream that the client resets cancels its request's context as a
// hang-up does, and a handler reading its body gets ErrUnexpectedEOF().
// Answers wait in memory only as far as the client's flow control allows
// sending them, for at most kH2MaxConcurrentStreams streams at once; streams
// beyond that are refused. A graceful stop sends GOAWAY: streams already
// begun are answered, later ones are not taken.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace pkg::api::httpserver {

class SessionBase;
class SharedState;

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
    SharedState& shared, boost::asio::io_context& ctx,
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream, std::string remote_addr,
    uint16_t remote_port);

}  // namespace pkg::api::httpserver
