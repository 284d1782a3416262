#!/usr/bin/env python3
"""Parses a Prometheus text exposition with the reference client's parser.

Usage: parse_exposition.py [--expect-dump] < exposition

Fails (exit 1) when the text does not parse or lacks the standard series.
With --expect-dump also checks the samples written by metrics_dump.
Prints the families as JSON ({name: {type, samples: [[name, labels, value]]}}).
"""
import json
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    text = sys.stdin.read()
    families = {}
    for fam in text_string_to_metric_families(text):
        families[fam.name] = {
            "type": fam.type,
            "samples": [[s.name, dict(s.labels), s.value] for s in fam.samples],
        }

    def need(cond, what):
        if not cond:
            print("FAIL: " + what, file=sys.stderr)
            sys.exit(1)

    # The parser names counters without their _total suffix.
    for name, typ in [("process_cpu_seconds", "counter"), ("process_open_fds", "gauge"),
                      ("process_max_fds", "gauge"), ("process_virtual_memory_bytes", "gauge"),
                      ("process_resident_memory_bytes", "gauge"),
                      ("process_start_time_seconds", "gauge")]:
        need(name in families and families[name]["type"] == typ, name + " as " + typ)

    if "--expect-dump" in sys.argv:
        req = families.get("http_requests")
        need(req is not None and req["type"] == "counter", "http_requests_total counter")
        got = {(s[1]["code"], s[1]["method"], s[1]["host"], s[1]["url"]): s[2]
               for s in req["samples"] if s[0] == "http_requests_total"}
        need(got.get(("204", "GET", "svc", "/ping")) == 2, "two pings")
        need(got.get(("201", "POST", 'we"ird\\host\nname',
                      "/v2/channels/:channel_id/:image_type")) == 1, "escaped host")
        need(got.get(("404", "GET", "svc", "")) == 1, "unmatched route")
        need(got.get(("500", "BREW", "привет", "/v2/*")) == 1, "error without status")
        for hist in ("http_request_duration_seconds", "http_response_size_bytes",
                     "http_request_size_bytes"):
            fam = families.get(hist)
            need(fam is not None and fam["type"] == "histogram", hist + " histogram")
            buckets = [s for s in fam["samples"] if s[0] == hist + "_bucket"
                       and s[1]["url"] == "/ping"]
            les = [float(b[1]["le"]) for b in buckets]
            need(les == [0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, float("inf")],
                 hist + " default buckets, got %r" % les)
            need(all(set(b[1].keys()) == {"code", "method", "url", "le"} for b in buckets),
                 hist + " labels")
        sizes = [s for s in families["http_response_size_bytes"]["samples"]
                 if s[0] == "http_response_size_bytes_sum" and s[1]["url"] == "/ping"]
        need(sizes and sizes[0][2] == 408, "response size sum")

    json.dump(families, sys.stdout, ensure_ascii=False)
    print()


if __name__ == "__main__":
    main()
