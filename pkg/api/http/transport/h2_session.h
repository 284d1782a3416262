// One HTTP/2 connection of a TLS Listener (the client chose "h2" in ALPN).
//
// Every request (stream) runs the same chain on the worker pool as an
// HTTP/1.1 request, with Request::protocol() "HTTP/2.0"; streams of one
// connection run concurrently. As on HTTP/1.1, a request's body is held whole
// in memory before its chain starts (a client that trickles a body holds no
// worker), within the listener's body budget and the route's body limit
// (BodyLimit): the connection stores DATA as it arrives and opens the
// stream's flow-control window by what it stored. A declared length takes its
// whole share of the budget at the head; a stream that finds no room is
// answered 503 at once. The limits are those of HTTP/1.1 (ServeOptions):
// header_timeout for each header block and for a connection without streams
// (then GOAWAY), max_header_bytes (431), max_body_bytes (413, without the
// chain), body_idle_timeout (408 before the chain starts); a request its
// route refuses by its head reaches the chain at once, as on HTTP/1.1.
// A stream that the client resets cancels its request's context as a
// hang-up does, at once (its outgoing calls end with it), and a request that
// has not started yet never runs; neither does one of a closed connection.
// A stream counts against kH2MaxConcurrentStreams until it is closed and its
// chain has returned, so resetting streams does not make room for more
// chains; streams beyond the limit are refused (RST_STREAM REFUSED_STREAM).
// Each stream reset by the client or refused takes one from the
// connection's reset budget (kH2ResetBurst, refilled at kH2ResetsPerSecond);
// a connection that uses it up is ended with GOAWAY(ENHANCE_YOUR_CALM). So is
// one whose header list passes max_header_bytes, after its 431 (past twice
// the limit the list is not read further and its stream is reset): decoding
// a compressed header list can cost far more than sending it.
// Answers wait in memory only as far as the client's flow control allows
// sending them. A graceful stop sends GOAWAY: streams already begun are
// answered, later ones are not taken; the stop waits (within its timeout)
// until the connection has written every answer, sent close_notify and shut
// its sending side, as every ending of a connection does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

namespace pkg::api::httpserver {

class SessionBase;
class SharedState;
class TlsStream;

// SETTINGS_MAX_CONCURRENT_STREAMS.
inline constexpr uint32_t kH2MaxConcurrentStreams = 250;
// The reset budget of a connection: resets it may take at once, and how many
// come back each second.
inline constexpr double kH2ResetBurst = 200;
inline constexpr double kH2ResetsPerSecond = 10;
// SETTINGS_INITIAL_WINDOW_SIZE: request body bytes one stream may have in
// flight ahead of what the server has stored.
inline constexpr int32_t kH2StreamWindow = 256 * 1024;
// The connection's receive window: body bytes all streams together may have
// in flight ahead of what the server has stored.
inline constexpr int32_t kH2ConnectionWindow = 2 * 1024 * 1024;

// Serves HTTP/2 on `stream`, whose TLS handshake is done. Start() it on
// `ctx`.
std::shared_ptr<SessionBase> NewH2Session(SharedState& shared, boost::asio::io_context& ctx,
                                          TlsStream stream, std::string remote_addr,
                                          uint16_t remote_port);

}  // namespace pkg::api::httpserver
