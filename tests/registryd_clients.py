#!/usr/bin/env python3
"""Clients of tarn_machine_registryd that curl cannot be: idle, slow,
endless, guessing, many at once. Each prints what it saw as one JSON object."""

import http.client
import json
import socket
import sys
import time


def head(method, path, token, content_type, framing):
    """A request's head, up to its body."""
    return (b"%s %s HTTP/1.1\r\nHost: x\r\n" % (method, path) +
            b"Authorization: Bearer " + token.encode() + b"\r\n"
            b"Content-Type: " + content_type + b"\r\n" + framing +
            b"\r\n\r\n")


def read_to_close(s, answer, timeout):
    """`answer` and what else comes before the server closes (or a failure,
    or `timeout` seconds of silence)."""
    s.settimeout(timeout)
    try:
        while True:
            got = s.recv(65536)
            if not got:
                break
            answer += got
    except OSError:
        pass
    return answer


def status_of(answer):
    return int(answer.split(b" ")[1]) if answer.startswith(b"HTTP/") else 0


def idle(port, count, token):
    """Holds `count` connections open saying nothing, then asks /healthz
    and a checked route on another, and says how long each took."""
    held = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        held.append(s)
    started = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    conn.request("GET", "/healthz")
    health = conn.getresponse()
    health.read()
    conn.request("GET", "/v1/duplicates",
                 headers={"Authorization": "Bearer " + token})
    dup = conn.getresponse()
    dup.read()
    took = time.monotonic() - started
    for s in held:
        s.close()
    return {"health": health.status, "duplicates": dup.status, "seconds": took}


def slow(port, token, gap):
    """Sends a body a byte every `gap` seconds; the answer and when."""
    s = socket.create_connection(("127.0.0.1", port))
    body = b'{"codes":["' + b"A" * 200 + b'"]}'
    s.sendall(head(b"POST", b"/v1/check", token, b"application/json",
                   b"Content-Length: %d" % len(body)))
    started = time.monotonic()
    s.settimeout(gap)
    answer = b""
    for b in body:
        try:
            s.sendall(bytes([b]))
        except OSError:
            break
        try:
            chunk = s.recv(65536)
            if chunk:
                answer += chunk
                break
            break
        except socket.timeout:
            pass
    answer = read_to_close(s, answer, 30)
    return {"status": status_of(answer),
            "seconds": time.monotonic() - started}


def endless(port, token):
    """A chunked body that never ends; the answer, and how much was sent."""
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(head(b"POST", b"/v1/check", token, b"text/plain",
                   b"Transfer-Encoding: chunked"))
    chunk = b"A" * 65536 + b"\n"
    sent = 0
    s.settimeout(0.001)
    answer = b""
    try:
        while sent < 64 << 20:
            s.sendall(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
            sent += len(chunk)
            try:
                got = s.recv(65536)
                if got:
                    answer += got
                    break
            except socket.timeout:
                pass
    except OSError:
        pass
    answer = read_to_close(s, answer, 10)
    return {"status": status_of(answer), "sent": sent}


def headers(port):
    """Headers over the limit, then a plain request on a new connection."""
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n" +
              b"".join(b"X-Filler-%d: %s\r\n" % (i, b"y" * 1000)
                       for i in range(200)) + b"\r\n")
    status = status_of(read_to_close(s, b"", 10))
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", "/healthz")
    after = conn.getresponse().status
    return {"status": status, "after": after}


def guess(port, count):
    """`count` made-up tokens on one connection: how many of each answer."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    seen = {}
    retry = None
    started = time.monotonic()
    for i in range(count):
        conn.request("GET", "/v1/duplicates", headers={
            "Authorization": "Bearer tarn_%064x" % i})
        r = conn.getresponse()
        r.read()
        seen[str(r.status)] = seen.get(str(r.status), 0) + 1
        if r.status == 429:
            retry = r.getheader("Retry-After")
        if r.getheader("Connection", "").lower() == "close":
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    return {"statuses": seen, "retry_after": retry,
            "seconds": time.monotonic() - started}


def halfway(port, token, path, pause):
    """Sends half of the body in `path`, waits `pause` seconds (the test
    stops the daemon then), sends the rest: the answer's status and how
    many results it held."""
    body = open(path, "rb").read()
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(head(b"POST", b"/v1/enroll", token, b"text/plain",
                   b"Content-Length: %d" % len(body)) +
              body[:len(body) // 2])
    print("sent", flush=True, file=sys.stderr)
    time.sleep(pause)
    try:
        s.sendall(body[len(body) // 2:])
    except OSError:
        pass
    answer = read_to_close(s, b"", 30)
    status = status_of(answer)
    results = 0
    if status == 200:
        results = len(json.loads(answer.split(b"\r\n\r\n", 1)[1])["results"])
    return {"status": status, "results": results}


def together(port, token, path):
    """Sends every request of the JSON list in `path` ([[content type,
    body], ...]) on a connection of its own, all of them before reading
    any answer: the statuses and bodies, in the same order."""
    asks = json.load(open(path))
    conns = [http.client.HTTPConnection("127.0.0.1", port, timeout=20)
             for _ in asks]
    for conn in conns:
        conn.connect()
    for conn, (content_type, body) in zip(conns, asks):
        conn.request("POST", "/v1/check", body=body.encode(),
                     headers={"Authorization": "Bearer " + token,
                              "Content-Type": content_type})
    answers = []
    for conn in conns:
        r = conn.getresponse()
        answers.append({"status": r.status, "body": r.read().decode()})
        conn.close()
    return answers


def main():
    what, port = sys.argv[1], int(sys.argv[2])
    rest = sys.argv[3:]
    if what == "idle":
        out = idle(port, int(rest[0]), rest[1])
    elif what == "slow":
        out = slow(port, rest[0], float(rest[1]))
    elif what == "endless":
        out = endless(port, rest[0])
    elif what == "headers":
        out = headers(port)
    elif what == "halfway":
        out = halfway(port, rest[0], rest[1], float(rest[2]))
    elif what == "together":
        out = together(port, rest[0], rest[1])
    elif what == "guess":
        out = guess(port, int(rest[0]))
    else:
        raise SystemExit("unknown client " + what)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
