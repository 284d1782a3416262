#!/usr/bin/env python3
"""Resident memory of a server while it holds idle connections.

Opens CONNECTIONS connections to 127.0.0.1:PORT that send nothing, waits until
the server process PID holds them all (its open descriptors), then closes them
and waits until the descriptors are back; ROUNDS times. Prints the server's
resident memory (VmRSS of /proc/PID/status) before, while the connections are
held and after they closed (SETTLE seconds later), and the growth per held
connection.

kind "plain": TCP only. "tls": a finished TLS handshake offering only
http/1.1. "h2": a finished TLS handshake choosing h2 in ALPN, and nothing
after it (no client preface). TLS clients offer TLS_GROUP keys (default
X25519, as browsers do; a machine's OpenSSL settings may put P-384 first,
whose key objects the server keeps for the connection's life).

Usage: idle_connections.py PID PORT [connections] [rounds] [kind] [settle-seconds]
Used by bench/idle_connections_bench.sh, which starts the service.
"""

import os
import resource
import socket
import ssl
import sys
import time


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} for {pid}")


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def wait_for(cond, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


def connect(port, kind, tls_ctx):
    s = socket.create_connection(("127.0.0.1", port))
    if kind == "plain":
        return s
    t = tls_ctx.wrap_socket(s, server_hostname="127.0.0.1")
    if kind == "h2" and t.selected_alpn_protocol() != "h2":
        raise RuntimeError(f"ALPN chose {t.selected_alpn_protocol()!r}, not h2")
    return t


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    pid, port = int(sys.argv[1]), int(sys.argv[2])
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 10000
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 2
    kind = sys.argv[5] if len(sys.argv) > 5 else "plain"
    settle = float(sys.argv[6]) if len(sys.argv) > 6 else 3.0
    if kind not in ("plain", "tls", "h2"):
        sys.exit(f"unknown kind {kind!r}")

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < n + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, n + 1024), hard))

    tls_ctx = None
    if kind != "plain":
        tls_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        tls_ctx.check_hostname = False
        tls_ctx.verify_mode = ssl.CERT_NONE
        try:
            tls_ctx.set_ecdh_curve(os.environ.get("TLS_GROUP", "X25519"))
        except ssl.SSLError:
            # An older Python sets only NIST curves this way.
            os.environ["TLS_GROUP"] = "the machine's default"
        tls_ctx.set_alpn_protocols(["h2"] if kind == "h2" else ["http/1.1"])

    fds_before = open_fds(pid)
    before = status_kib(pid, "VmRSS")
    group = f", {os.environ.get('TLS_GROUP', 'X25519')} keys" if tls_ctx else ""
    print(f"{n} idle {kind} connections{group}, {rounds} rounds; service pid {pid}")
    print(f"{'':12} {'rss KiB':>10} {'fds':>7}")
    print(f"{'before':12} {before:>10} {fds_before:>7}")
    last = before
    for r in range(1, rounds + 1):
        conns = []
        start = time.monotonic()
        for i in range(n):
            conns.append(connect(port, kind, tls_ctx))
        opened = time.monotonic() - start
        if not wait_for(lambda: open_fds(pid) >= fds_before + n - 8, 30):
            print(f"  the service holds {open_fds(pid) - fds_before} of {n} connections")
        time.sleep(1)  # the server has set every connection up
        held = status_kib(pid, "VmRSS")
        held_fds = open_fds(pid)
        for c in conns:
            c.close()
        conns.clear()
        if not wait_for(lambda: open_fds(pid) <= fds_before + 8, 30):
            print(f"  {open_fds(pid) - fds_before} descriptors not closed")
        time.sleep(settle)
        after = status_kib(pid, "VmRSS")
        print(f"{f'round {r} held':12} {held:>10} {held_fds:>7}   "
              f"{(held - last) * 1024 / n:8.0f} B per connection (opened in {opened:.1f} s)")
        print(f"{f'round {r} after':12} {after:>10} {open_fds(pid):>7}   "
              f"{after - before:+8} KiB against before")
        last = after
    print(f"peak (VmHWM): {status_kib(pid, 'VmHWM')} KiB")


if __name__ == "__main__":
    main()
