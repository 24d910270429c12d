#!/usr/bin/env python3
"""A stand-in for the external address service, for the process tests.

  python3 http_fixture.py --port 8080 --mode MODE --ready FILE [--log FILE]

Binds 127.0.0.1:PORT, then creates FILE. Each request's line and headers go
to the log. MODE picks the answer to every request (see MODES).
"""

import argparse
import gzip
import http.server
import time

ADDRESS = b"203.0.113.7"
REDIRECT_CODES = [301, 302, 303, 307, 308]


def send(handler, body, status=200, headers=()):
    handler.send_response(status)
    for name, value in headers:
        handler.send_header(name, value)
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


def redirects(count):
    """/raw and then /hop/1 ... /hop/<count-1> redirect; /hop/<count> answers."""

    def answer(handler):
        step = 0 if handler.path == "/raw" else int(handler.path.split("/")[-1])
        if step >= count:
            return send(handler, ADDRESS)
        code = REDIRECT_CODES[step % len(REDIRECT_CODES)]
        # Relative and absolute targets in turn.
        target = f"/hop/{step + 1}"
        if step % 2:
            target = f"http://127.0.0.1:{handler.server.server_port}{target}"
        send(handler, b"moved\n", code, [("Location", target)])

    return answer


def chunked(handler):
    handler.send_response(200)
    handler.send_header("Transfer-Encoding", "chunked")
    handler.end_headers()
    for piece in (b"203.0.", b"113", b".7"):
        handler.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
    handler.wfile.write(b"0\r\n\r\n")


def stall_in_body(handler):
    handler.send_response(200)
    handler.send_header("Content-Length", "100")
    handler.end_headers()
    handler.wfile.write(b"203.0.")
    handler.wfile.flush()
    time.sleep(3600)


def huge_headers(handler):
    handler.send_response(200)
    for i in range(200):
        handler.send_header(f"X-Filler-{i}", "x" * 1000)
    handler.send_header("Content-Length", str(len(ADDRESS)))
    handler.end_headers()
    handler.wfile.write(ADDRESS)


def endless(handler, start):
    """Sends `start`, then bytes without end until the client hangs up."""
    handler.wfile.write(start)
    filler = b"x" * 65536
    while True:
        handler.wfile.write(filler)


def redirect_with_endless_body(handler):
    if handler.path != "/raw":
        return send(handler, ADDRESS)
    endless(handler, b"HTTP/1.1 302 Found\r\nLocation: /next\r\n"
            b"Content-Length: 1000000000000\r\n\r\n")


def via(handler):
    seen = handler.headers.get("Via")
    send(handler, b"via:" + seen.encode() if seen else b"direct")


def redirect_to_localhost(handler):
    if handler.path != "/raw":
        return via(handler)
    target = f"http://localhost:{handler.server.server_port}/next"
    send(handler, b"", 302, [("Location", target)])


MODES = {
    "plain": lambda h: send(h, ADDRESS),
    "lf": lambda h: send(h, ADDRESS + b"\n"),
    "404": lambda h: send(
        h, b"<html><body><h1>404 Not Found</h1></body></html>\n", 404,
        [("Content-Type", "text/html")]),
    "gzip": lambda h: send(h, gzip.compress(ADDRESS + b"\n"), 200,
                           [("Content-Encoding", "gzip")]),
    # A coding we did not ask for stays as it came.
    "deflate": lambda h: send(h, ADDRESS, 200,
                              [("Content-Encoding", "deflate")]),
    "chunked": chunked,
    "redirect9": redirects(9),
    "redirect10": redirects(10),
    "redirect-file": lambda h: send(h, b"", 302,
                                    [("Location", "file:///etc/passwd")]),
    "big": lambda h: send(h, b"a" * (1 << 20)),
    "bomb": None,  # filled in below, only when asked for: it takes a moment
    "silent": lambda h: time.sleep(3600),
    "stall": stall_in_body,
    "huge-headers": huge_headers,
    # One header line that never ends.
    "endless-header": lambda h: endless(h, b"HTTP/1.1 200 OK\r\nX-Long: "),
    "redirect-endless-body": redirect_with_endless_body,
    # Terminal controls in a Location that cannot be parsed, and in one that
    # can (its host then fails to resolve).
    "redirect-hostile": lambda h: send(h, b"", 302, [
        ("Location", "http://\x1b[31mred\x1b]0;owned\x07\x9b/x")]),
    "redirect-hostile-host": lambda h: send(h, b"", 302, [
        ("Location", "http://\x9bowned\xc2\x9b.test/x")]),
    "redirect-https": lambda h: send(h, b"", 302, [
        ("Location", f"https://127.0.0.1:{h.server.server_port}/raw")]),
    "via": via,
    # 127.0.0.1 first, then localhost: a proxy choice for each hop.
    "redirect-localhost": redirect_to_localhost,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--mode", choices=sorted(MODES), required=True)
    parser.add_argument("--ready", required=True)
    parser.add_argument("--log")
    args = parser.parse_args()

    answer = MODES[args.mode]
    if args.mode == "bomb":
        bomb = gzip.compress(bytes(50 << 20), compresslevel=9)
        answer = lambda h: send(h, bomb, 200, [("Content-Encoding", "gzip")])

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            if args.log:
                with open(args.log, "a") as log:
                    log.write(self.requestline + "\n" + str(self.headers))
            answer(self)

        def log_message(self, *_):
            pass

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

        def handle_error(self, request, client_address):
            pass  # a client that hangs up early is what some cases test

    server = Server(("127.0.0.1", args.port), Handler)
    open(args.ready, "w").close()
    server.serve_forever()


if __name__ == "__main__":
    main()
