#!/usr/bin/env python3
"""One HTTP/2 client for bench/h2_stop_bench.sh (CLIENT=pinging).

Opens a TLS connection (ALPN "h2"), sends STREAMS GETs of PATH at once, then
reads until the server's GOAWAY. From then on, for PING_SECONDS, it reads
nothing but sends a PING every 10 ms (a client that keeps talking while its
program is busy, as one acknowledging data or measuring the link does), and
then reads until the server closes. Prints one JSON line: the answers
received whole (":status" 200 and the stream ended, without a reset) and
whether a GOAWAY came.

Usage: h2_stop_client.py HOST PORT PATH AUTHORIZATION STREAMS PING_SECONDS
"""
import json
import select
import socket
import ssl
import struct
import sys
import time

from h2_reset_flood import (ACK, END_HEADERS, END_STREAM, GOAWAY, HEADERS, PREFACE,
                            SETTINGS, frame, header_block)

DATA, RST_STREAM, PING = 0x0, 0x3, 0x6
STATUS_200 = 0x88  # ":status: 200" from the static table


def main():
    host, port, path, authorization, streams, ping_seconds = sys.argv[1:7]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    sock = ctx.wrap_socket(socket.create_connection((host, int(port)), timeout=20))
    block = header_block(host, path, authorization)
    out = [PREFACE, frame(SETTINGS, 0, 0)]
    for i in range(int(streams)):
        out.append(frame(HEADERS, END_STREAM | END_HEADERS, 1 + 2 * i, block))
    sock.sendall(b"".join(out))

    state = {"buf": b"", "goaway": False, "ok": set(), "ended": set(), "reset": set()}

    def take(data):
        buf = state["buf"] + data
        while len(buf) >= 9:
            n = (buf[0] << 16) | (buf[1] << 8) | buf[2]
            if len(buf) < 9 + n:
                break
            kind, flags = buf[3], buf[4]
            stream = struct.unpack(">I", buf[5:9])[0] & 0x7FFFFFFF
            payload = buf[9 : 9 + n]
            buf = buf[9 + n :]
            if kind == SETTINGS and not flags & ACK:
                sock.sendall(frame(SETTINGS, ACK, 0))
            elif kind == GOAWAY:
                state["goaway"] = True
            elif kind == HEADERS and payload[:1] == bytes([STATUS_200]):
                state["ok"].add(stream)
            elif kind == RST_STREAM:
                state["reset"].add(stream)
            if kind in (HEADERS, DATA) and flags & END_STREAM:
                state["ended"].add(stream)
        state["buf"] = buf

    def read(until, stop):
        while time.monotonic() < until and not stop():
            if not sock.pending() and not select.select([sock], [], [], 0.05)[0]:
                continue
            try:
                data = sock.recv(65536)
            except (OSError, ssl.SSLError):
                return
            if not data:
                return
            take(data)

    read(time.monotonic() + 20, lambda: state["goaway"])
    end = time.monotonic() + float(ping_seconds)
    try:
        while time.monotonic() < end:
            sock.sendall(frame(PING, 0, 0, b"\0" * 8))
            time.sleep(0.01)
    except (OSError, ssl.SSLError):
        pass
    read(time.monotonic() + 20, lambda: False)
    whole = len((state["ok"] & state["ended"]) - state["reset"])
    print(json.dumps({"answered": whole, "goaway": state["goaway"]}), flush=True)


if __name__ == "__main__":
    main()
