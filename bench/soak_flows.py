#!/usr/bin/env python3
"""Whole recording uploads and slow clients for the soak run (bench/soak.sh).

soak_flows.py <service port> <seconds> <flows per second> <slow clients>

Each flow: create, sign part 1, PUT 64 KiB to the store with the signed URL,
complete. Slow clients send a valid sign-s3 request one byte every 200 ms, so
that a few connections are always being fed slowly. Every minute one line
"flows <ok> errors <kind>=<count>,..." is printed (counts of that minute).
"""
import http.client
import json
import socket
import sys
import threading
import time
import urllib.parse
from collections import Counter

PORT = int(sys.argv[1])
SECONDS = float(sys.argv[2])
RATE = float(sys.argv[3])
SLOW = int(sys.argv[4])
AUTH = {"Authorization": "Bearer local-dev-token"}
PART = b"p" * 65536

lock = threading.Lock()
ok = 0
errors = Counter()
end = time.monotonic() + SECONDS


def call(method, path, body=None, headers=None, host="127.0.0.1", port=PORT):
    conn = http.client.HTTPConnection(host, port, timeout=60)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, r.read(), r.getheader("ETag")
    finally:
        conn.close()


def flow():
    h = dict(AUTH, **{"Content-Type": "application/json"})
    st, body, _ = call("POST", "/v2/uppy/s3/multipart",
                       json.dumps({"filename": "soak.mp4", "type": "video/mp4"}), h)
    if st != 200:
        return f"create {st}"
    created = json.loads(body)
    q = urllib.parse.urlencode({"key": created["key"]})
    st, body, _ = call("GET", f"/v2/uppy/s3/multipart/{created['uploadId']}/1?{q}", headers=AUTH)
    if st != 200:
        return f"sign {st}"
    url = urllib.parse.urlsplit(json.loads(body)["url"])
    st, _, etag = call("PUT", url.path + "?" + url.query, PART, host=url.hostname, port=url.port)
    if st != 200:
        return f"store put {st}"
    parts = json.dumps({"parts": [{"ETag": etag, "PartNumber": 1}]})
    st, body, _ = call("POST", f"/v2/uppy/s3/multipart/{created['uploadId']}/complete?{q}",
                       parts, h)
    if st != 200:
        return f"complete {st}"
    return None


def flows(interval):
    global ok
    nxt = time.monotonic()
    while time.monotonic() < end:
        try:
            err = flow()
        except Exception as e:  # a broken connection is an error of its kind
            err = type(e).__name__
        with lock:
            if err:
                errors[err] += 1
            else:
                ok += 1
        nxt += interval
        time.sleep(max(0.0, nxt - time.monotonic()))


def slow_client():
    body = b'{"filename":"slow.webm","type":"video/webm"}'
    req = (b"POST /v2/uppy/sign-s3 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer local-dev-token\r\n"
           b"Content-Type: application/json\r\nConnection: close\r\nContent-Length: %d\r\n\r\n%s"
           % (len(body), body))
    while time.monotonic() < end:
        try:
            s = socket.create_connection(("127.0.0.1", PORT), timeout=120)
            for i in range(len(req)):
                if time.monotonic() >= end:
                    break
                s.sendall(req[i:i + 1])
                time.sleep(0.2)
            answer = s.recv(64)
            kind = None if answer.startswith(b"HTTP/1.1 200") else "slow " + answer[9:12].decode()
            s.close()
        except Exception as e:
            kind = "slow " + type(e).__name__
        with lock:
            if kind:
                errors[kind] += 1


def main():
    global ok
    count = max(1, int(RATE))
    workers = [threading.Thread(target=flows, args=(count / RATE,), daemon=True)
               for _ in range(count)]
    for w in workers:
        w.start()
    for _ in range(SLOW):
        threading.Thread(target=slow_client, daemon=True).start()
    while time.monotonic() < end:
        time.sleep(min(60, max(0.0, end - time.monotonic())))
        with lock:
            kinds = ",".join(f"{k}={v}" for k, v in sorted(errors.items())) or "none"
            print(f"flows {ok} errors {kinds}", flush=True)
            ok = 0
            errors.clear()


if __name__ == "__main__":
    main()
