#!/usr/bin/env python3
"""Counts the HTTP requests that pass from the service to the object store.

A TCP relay on 127.0.0.1: it listens on a free port, writes that port as one
line to PORT_FILE, and copies bytes both ways between each accepted
connection and a new connection to the store at TARGET (host:port). Every
request line seen from the service side ("GET /... HTTP/1.1") adds one to the
count, which is written to COUNT_FILE after each request. The store requests
of this service carry no bodies that hold request lines (the largest is the
XML list of a multipart completion), so counting lines counts requests.

Usage: store_request_counter.py TARGET PORT_FILE COUNT_FILE
Used by bench/uploads_bench.sh for the store requests per key.
"""

import asyncio
import re
import sys

REQUEST_LINE = re.compile(rb"(?:^|\r\n)(?:GET|PUT|POST|HEAD|DELETE) \S+ HTTP/1\.[01]\r\n")


async def main():
    host, port = sys.argv[1].rsplit(":", 1)
    port_file, count_file = sys.argv[2], sys.argv[3]
    count = 0

    def record(n):
        nonlocal count
        count += n
        with open(count_file, "w") as f:
            f.write(f"{count}\n")

    async def pipe(reader, writer, counting):
        tail = b""
        try:
            while data := await reader.read(65536):
                if counting:
                    # A request line may arrive split: keep the end of the
                    # previous read in front of this one.
                    window = tail + data
                    hits = REQUEST_LINE.findall(window)
                    seen_in_tail = len(REQUEST_LINE.findall(tail)) if tail else 0
                    if len(hits) > seen_in_tail:
                        record(len(hits) - seen_in_tail)
                    tail = window[-4096:]
                writer.write(data)
                await writer.drain()
        except (ConnectionError, asyncio.CancelledError):
            pass
        finally:
            writer.close()

    async def serve(client_reader, client_writer):
        try:
            store_reader, store_writer = await asyncio.open_connection(host, int(port))
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pipe(client_reader, store_writer, True),
                             pipe(store_reader, client_writer, False))

    record(0)
    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    with open(port_file, "w") as f:
        f.write(f"{server.sockets[0].getsockname()[1]}\n")
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
