#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target: make_seeds.py <folder>.

One sub-folder per target, a few small inputs each, covering the forms the
service meets in normal use and the edges its readers guard against. Targets
with several inputs take them as fields separated by the byte 0x1F (see
fuzz/fuzz.h). The folder is rewritten on every run; nothing here is kept in
the repository.
"""
import os
import shutil
import sys

SEP = b"\x1f"


def fields(*parts):
    return SEP.join(p if isinstance(p, bytes) else p.encode() for p in parts)


def request(method, target, headers=(), body=b""):
    head = f"{method} {target} HTTP/1.1\r\nHost: x\r\n"
    for name, value in headers:
        head += f"{name}: {value}\r\n"
    if body and not any(n.lower() in ("content-length", "transfer-encoding") for n, _ in headers):
        head += f"Content-Length: {len(body)}\r\n"
    return head.encode() + b"\r\n" + body


def chunked(*pieces):
    out = b""
    for p in pieces:
        out += b"%x\r\n" % len(p) + p + b"\r\n"
    return out + b"0\r\n\r\n"


MULTIPART = (
    b"--XyZ\r\n"
    b'Content-Disposition: form-data; name="title"\r\n\r\n'
    b"Talk\r\n"
    b"--XyZ\r\n"
    b'Content-Disposition: form-data; name="file"; filename="logo.png"\r\n'
    b"Content-Type: image/png\r\n\r\n"
    b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\r\n"
    b"--XyZ--\r\n"
)
MULTIPART_TYPE = "multipart/form-data; boundary=XyZ"

TRACEPARENT = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"

# Small images of every format the image routes read (made once with the
# image library and kept here as hex), for the image targets.
IMAGES = {
    "jpeg": bytes.fromhex(
        "ffd8ffe000104a46494600010100000100010000ffdb004300100b0c0e0c0a100e0d0e1211101318"
        "281a181616183123251d283a333d3c3933383740485c4e404457453738506d51575f626768673e4d"
        "71797064785c656763ffdb0043011112121815182f1a1a2f63423842636363636363636363636363"
        "6363636363636363636363636363636363636363636363636363636363636363636363636363ffc0"
        "0011080006000803012200021101031101ffc4001500010100000000000000000000000000000005"
        "ffc40014100100000000000000000000000000000000ffc400150101010000000000000000000000"
        "0000000506ffc40014110100000000000000000000000000000000ffda000c03010002110311003f"
        "00ae0244dbffd9"),
    "png": bytes.fromhex(
        "89504e470d0a1a0a0000000d494844520000000500000003010300000061f857bb00000003504c54"
        "453366cc202224a90000000b4944415408d763600001000006000166f4c96c0000000049454e44ae"
        "426082"),
    "gif": bytes.fromhex(
        "47494638396104000400f0000000800000000021f90400000000002c000000000400040000020484"
        "8f0905003b"),
    "gif_two_frames": bytes.fromhex(
        ""),
    "bmp": bytes.fromhex(
        "424d4e00000000000000360000002800000003000000020000000100180000000000180000000000"
        "0000000000000000000000000000800080800080800080000000800080800080800080000000"),
    "webp": bytes.fromhex(
        "524946463800000057454250565038202c0000007001009d012a0700050002c04c25a00274014000"
        "00fef34b97fedd9fffedd9fffedd9ff5edced5b1f8000000"),
    "webp_lossless": bytes.fromhex(
        "524946461a000000574542505650384c0e0000002f01000200071011fd0f4444ff03"),
}


def image_form(parts):
    """A multipart/form-data body (boundary IMG) of (field, filename, bytes)."""
    body = b""
    for field, filename, content in parts:
        body += b'--IMG\r\nContent-Disposition: form-data; name="' + field.encode() + b'"'
        if filename is not None:
            body += b'; filename="' + filename.encode() + b'"\r\nContent-Type: image/png'
        body += b"\r\n\r\n" + content + b"\r\n"
    return body + b"--IMG--\r\n"


def intake(body, banner=False, length=None, content_type="multipart/form-data; boundary=IMG",
           piece=b"\x0f"):
    """An image_intake input: Content-Type, Content-Length, control, body."""
    declared = str(len(body)) if length is None else length
    return fields(content_type, declared, piece + (b"\x01" if banner else b"\x00"), body)


BANNER_VALUES = [("object_type", None, b"record"),
                 ("object_id", None, b"9f0b6c2e-3c1d-4a5b-8e7f-0123456789ab"),
                 ("user_id", None, b"9f0b6c2e-3c1d-4a5b-8e7f-0123456789ab")]

SEEDS = {
    "http_request": {
        "get": request("GET", "/hello?n=1"),
        "pipelined": request("GET", "/hello?n=1") + request("POST", "/echo", body=b"two")
        + request("GET", "/items/a%20b"),
        "chunked": request("POST", "/echo", [("Transfer-Encoding", "chunked")],
                           chunked(b"hello ", b"world")),
        "chunk_extension": request("POST", "/echo", [("Transfer-Encoding", "chunked")],
                                   b"5;name=value\r\nhello\r\n0\r\nTrailer: x\r\n\r\n"),
        "form": request("POST", "/form", [("Content-Type", "application/x-www-form-urlencoded")],
                        b"a=1&b=x+y&c=%41"),
        "multipart": request("POST", "/form", [("Content-Type", MULTIPART_TYPE)], MULTIPART),
        "json": request("POST", "/json", [("Content-Type", "application/json")],
                        b'{"filename":"a.mp4","type":"video/mp4","metadata":{"k":"v"}}'),
        "unread_body": request("POST", "/ignore", body=b"x" * 2000) + request("GET", "/hello"),
        "keep_alive_close": request("GET", "/hello", [("Connection", "close")])
        + request("GET", "/hello"),
        "http10": b"GET /hello HTTP/1.0\r\n\r\n",
        "absolute_target": b"GET http://x/hello?n=2 HTTP/1.1\r\nHost: x\r\n\r\n",
        "expect": request("POST", "/echo", [("Expect", "100-continue")], b"abc"),
        "length_and_chunked": request("POST", "/echo", [("Content-Length", "3"),
                                                        ("Transfer-Encoding", "chunked")],
                                      b"abc"),
        "not_chunked_last": request("POST", "/echo", [("Transfer-Encoding", "chunked, identity")],
                                    b"3\r\nabc\r\n0\r\n\r\n"),
        "two_lengths": request("POST", "/echo", [("Content-Length", "3"),
                                                 ("Content-Length", "4")], b"abcd"),
        "short_body": b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",
        "folded_header": b"GET /hello HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n  2\r\n\r\n",
        "big_header": request("GET", "/hello", [("X-Big", "a" * 17000)]),
        "head": request("HEAD", "/hello"),
        "options": request("OPTIONS", "*"),
    },
    "multipart": {
        "form": fields(MULTIPART_TYPE, b"\x07\x03", MULTIPART),
        "preamble": fields('multipart/form-data; boundary="q u"', b"\xff\xff",
                           b"preamble\r\n--q u\r\nX: 1\r\n\r\nbody\r\n--q u--\r\nepilogue"),
        "truncated": fields(MULTIPART_TYPE, b"\x00\x00", MULTIPART[:60]),
        "empty_parts": fields(MULTIPART_TYPE, b"\x10\x10", b"--XyZ\r\n\r\n\r\n--XyZ\r\n\r\n\r\n--XyZ--"),
        "boundary_in_content": fields(MULTIPART_TYPE, b"\x01\x01",
                                      b"--XyZ\r\nA: b\r\n\r\n--XyZ-- not the end\r\n--XyZ--\r\n"),
        "long_header": fields(MULTIPART_TYPE, b"\x40\x40",
                              b"--XyZ\r\nX: " + b"h" * 600 + b"\r\n\r\nv\r\n--XyZ--\r\n"),
    },
    "form": {
        "urlencoded": fields("application/x-www-form-urlencoded", "/p?q=1&q=2", b"\x05",
                             b"a=1&b=x+y&c=%41%zz&=&&d"),
        "multipart": fields(MULTIPART_TYPE, "/p?type=logo", b"\x03", MULTIPART),
        "multipart_no_boundary": fields("multipart/form-data", "/p", b"\x10", MULTIPART),
        "other_type": fields("text/plain", "/p?x=%", b"\x10", b"a=1"),
        "charset": fields("application/x-www-form-urlencoded; charset=utf-8", "/p", b"\xff",
                          b"name=%E2%82%AC&x=%c3"),
    },
    "json_bind": {
        "sign": b'{"filename":"a.webm","type":"video/webm"}',
        "create": b'{"filename":"talk.mp4","type":"video/mp4","metadata":{"title":"T","n":"1"}}',
        "complete": b'{"parts":[{"ETag":"\\"abc\\"","PartNumber":1},{"etag":"d","partNumber":2}]}',
        "case_and_nulls": b'{"FILENAME":null,"Type":"x","type":"y","parts":null,"metadata":null}',
        "wrong_types": b'{"filename":1,"metadata":{"a":2},"parts":[1,"x"],"PartNumber":1.5}',
        "big_numbers": b'{"parts":[{"PartNumber":9223372036854775808},{"PartNumber":-1e400}]}',
        "not_object": b'[1,2,3]',
        "nested": b'{"metadata":' + b"[" * 100 + b"]" * 100 + b"}",
        "escapes": b'{"filename":"\\ud83d\\ude00\\u0000\\ud800.mp4"}',
        "empty": b"",
    },
    "config": {
        "service": fields(
            "logging:\n  level: info\n  encoding: json\n  requestIDFieldName: X-Request-Id\n"
            "listen:\n  http:\n    host: 127.0.0.1\n    port: 8080\n"
            "    security:\n      corsAllowOrigin: ['https://*.example.com', 'http://localhost:?']\n"
            "infrastructure:\n  s3:\n    main:\n      host: 127.0.0.1:18080\n      useSSL: false\n"
            "  tracing:\n    main:\n      samplerTraceIDRatioBased: 0.5\n"
            "services:\n  grpc:\n    api_video_service:\n      hosts: [a:1, b:2]\n"
            "      requestTimeOut: 1m30s\n"
            "application:\n  download_stuff:\n    max_logo_size: 1048576\n",
            "LISTEN_HTTP_PORT=9090\nSERVICES_GRPC_API_VIDEO_SERVICE_REQUESTTIMEOUT=300ms\n"
            "INFRASTRUCTURE_S3_MAIN_USESSL=T\n"),
        "bad_values": fields("listen:\n  http:\n    port: 70000\n"
                             "services:\n  grpc:\n    x:\n      requestTimeOut: 5 fortnights\n",
                             "LISTEN_HTTP_PORT=-1\n"),
        "anchors": fields("a: &x {b: 1}\nc: *x\nlisten: {http: {port: '8080'}}\n", ""),
        "not_a_map": fields("- 1\n- 2\n", ""),
        "broken": fields("a: [1, 2\nb: }\n", ""),
        "json": fields('{"Logging": {"Level": "DEBUG"}, "listen": null}', "LOGGING_LEVEL=warn\n"),
    },
    "cors": {
        "exact": fields("https://app.example.com", "https://app.example.com"),
        "wildcards": fields("https://a.b.example.com:8443", "https://*.example.com:*",
                            "http://localhost:????", "*"),
        "question_utf8": fields(b"https://\xc3\xa9.example", "https://?.example"),
        "many_stars": fields("https://" + "a" * 200 + ".com", "*a*a*a*a*a*a*a*a*a*a*b"),
        "no_scheme": fields("null", "null", "*://*"),
    },
    "token": {
        "bearer": fields("Bearer  local-dev-token ", "", "/v2/uppy/sign-s3"),
        "header": fields("", "tok", "/v2/uppy/s3/multipart?key=a"),
        "query": fields("", "", "/v2/x?accessToken=a%20b&accessToken=c&x=%zz"),
        "bearer_only": fields("Bearer", "", "/v2/x?accessToken="),
        "absolute": fields("bearer x", "", "http://host/v2/x?accessToken=q#frag"),
    },
    "trace_context": {
        "sampled": fields(TRACEPARENT, "congo=t61rcWkgMzE,rojo=00f067aa0ba902b7"),
        "future_version": fields("cc-" + TRACEPARENT[3:] + "-what-the-future-holds",
                                 "a@b=1, c=2 ,,d=3"),
        "zero_ids": fields("00-00000000000000000000000000000000-00f067aa0ba902b7-01", "x=\x7f"),
        "upper_case": fields(TRACEPARENT.upper(), "Key=v"),
        "long_state": fields(TRACEPARENT, ",".join(f"k{i}=v{i}" for i in range(40))),
    },
    "s3_reply": {
        "list_parts": fields(b"\x00\x64", b'<?xml version="1.0" encoding="UTF-8"?>\n'
                             b"<ListPartsResult><IsTruncated>true</IsTruncated>"
                             b"<NextPartNumberMarker>2</NextPartNumberMarker><Part>"
                             b"<PartNumber>1</PartNumber><LastModified>2024-01-02T03:04:05.120Z"
                             b"</LastModified><ETag>&quot;abc&quot;</ETag><Size>5242880</Size>"
                             b"</Part></ListPartsResult>"),
        "list_objects": fields(b"\x00\x64", b"<ListBucketResult><KeyCount>1</KeyCount><Contents>"
                               b"<Key>uploaded-1/video.mp4</Key><Size>-1</Size>"
                               b"<LastModified>2024-13-40T99:99:99Z</LastModified></Contents>"
                               b"</ListBucketResult>"),
        "initiate": fields(b"\x00\x64", b"<InitiateMultipartUploadResult><Bucket>b</Bucket>"
                           b"<Key>k</Key><UploadId>u</UploadId></InitiateMultipartUploadResult>"),
        "error": fields(b"\x01\x90Wed, 21 Oct 2015 07:28:00 GMT",
                        b"<Error><Code>SlowDown</Code><Message>m</Message></Error>"),
        "not_xml": fields(b"\x01\x9f", b"<html>503</html"),
        "entities": fields(b"\x00\x64", b'<!DOCTYPE x [<!ENTITY a "aaaa">]><LocationConstraint>'
                           b"&a;&#0;&#x110000;</LocationConstraint>"),
    },
    "image_read": dict(IMAGES, **{
        "jpeg_cut_in_header": IMAGES["jpeg"][:40],
        "jpeg_cut_in_data": IMAGES["jpeg"][:-20],
        "png_bad_crc": IMAGES["png"][:29] + b"\x00" + IMAGES["png"][30:],
        "gif_header_only": b"GIF89a\xff\xff\xff\xff\x00\x00\x00",
        "bmp_huge": b"BM" + bytes(16) + b"\xff\xff\x00\x00\xff\xff\x00\x00\x01\x00\x18\x00",
        "webp_riff_only": b"RIFF\x10\x00\x00\x00WEBPVP8 \x04\x00\x00\x00\x00\x00\x00\x00",
        "svg": b'<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"/>',
    }),
    "image_intake": {
        "png": intake(image_form([("file", "logo.PNG", IMAGES["png"])])),
        "jpeg_with_values": intake(image_form([("title", None, b"t"),
                                               ("file", "a.jpeg", IMAGES["jpeg"])])),
        "gif_refused": intake(image_form([("file", "a.gif", IMAGES["gif"])])),
        "wrong_extension": intake(image_form([("file", "a.png.exe", IMAGES["png"])])),
        "length_too_large": intake(image_form([("file", "a.png", IMAGES["png"])]), length="99999"),
        "length_not_a_number": intake(image_form([("file", "a.png", IMAGES["png"])]), length="1e3"),
        "chunked": intake(image_form([("file", "a.png", IMAGES["png"])]), length=""),
        "url_encoded": intake(b"file=abc", content_type="application/x-www-form-urlencoded"),
        "banner": intake(image_form(BANNER_VALUES + [("horizontal", "h.webp", IMAGES["webp"]),
                                                     ("vertical", "v.png", IMAGES["png"])]),
                         banner=True),
        "banner_one_file": intake(image_form(BANNER_VALUES + [("vertical", "v.gif", IMAGES["gif"])]),
                                  banner=True, piece=b"\x00"),
        "banner_big_file": intake(image_form([("horizontal", "h.bmp", b"BM" + bytes(1100)),
                                              ("vertical", "v.png", IMAGES["png"])]), banner=True),
    },
    "uuid": {
        "canonical": b"9f0b6c2e-3c1d-4a5b-8e7f-0123456789ab",
        "braces": b"{9F0B6C2E-3C1D-4A5B-8E7F-0123456789AB}",
        "urn": b"urn:uuid:9f0b6c2e-3c1d-4a5b-8e7f-0123456789ab",
        "plain": b"9f0b6c2e3c1d4a5b8e7f0123456789ab",
        "blank": b" 9f0b6c2e-3c1d-4a5b-8e7f-0123456789ab",
        "bad_hex": b"9f0b6c2e-3c1d-4a5b-8e7f-0123456789ag",
    },
}


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_seeds.py <folder>")
    root = sys.argv[1]
    for target, seeds in SEEDS.items():
        folder = os.path.join(root, target)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data if isinstance(data, bytes) else data.encode())


if __name__ == "__main__":
    main()
