#!/usr/bin/env python3
"""Clients of tarn_machine_registryd that send bodies as curl will not:
heads that wait for 100 Continue, a body held half sent, many bodies at
once. Each prints what it saw as one JSON
object."""

import json
import resource
import selectors
import socket
import sys
import time


def head(path, token, framing, extra=b""):
    """A POST's head, up to its body; no Authorization without a token."""
    auth = b"Authorization: Bearer %s\r\n" % token.encode() if token else b""
    return (b"POST %s HTTP/1.1\r\nHost: x\r\n" % path + auth +
            b"Content-Type: application/json\r\n" + framing + b"\r\n" +
            extra + b"\r\n")


def length(n):
    return b"Content-Length: %d" % n


CHUNKED = b"Transfer-Encoding: chunked"
EXPECT = b"Expect: 100-continue\r\n"


def read_answer(s, timeout):
    """What comes until the server closes, or `timeout` seconds of
    silence; and whether it closed."""
    s.settimeout(timeout)
    got = b""
    try:
        while True:
            piece = s.recv(65536)
            if not piece:
                return got, True
            got += piece
    except OSError as e:
        return got, not isinstance(e, socket.timeout)


def statuses(raw):
    """The status of each answer in `raw`, 100 Continue included."""
    found = []
    at = raw.find(b"HTTP/1.1 ")
    while at >= 0:
        found.append(int(raw[at + 9:at + 12]))
        at = raw.find(b"HTTP/1.1 ", at + 1)
    return found


def header(raw, name):
    for line in raw.split(b"\r\n"):
        key, _, value = line.partition(b":")
        if key.strip().lower() == name.lower():
            return value.strip().decode()
    return ""


def until_continue(s, timeout=5):
    """Reads until 100 Continue's blank line, or an answer, or a close."""
    s.settimeout(timeout)
    got = b""
    try:
        while b"\r\n\r\n" not in got:
            piece = s.recv(65536)
            if not piece:
                break
            got += piece
    except OSError:
        pass
    return got


def expect(port, token, size):
    """A head with Expect: 100-continue; the body only if 100 Continue
    came. What came, and whether the server closed."""
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(head(b"/v1/check", token, length(size), EXPECT))
    first = until_continue(s)
    body = b""
    if first.startswith(b"HTTP/1.1 100"):
        body = (b'{"codes":["' + b"A" * (size - 14) + b'"]}')
        s.sendall(body)
        # The answer to the body, whole; the connection stays open.
        first += until_continue(s, 20)
        s.settimeout(20)
        while len(first) < first.rfind(b"\r\n\r\n") + 4 + int(
                header(first, b"content-length") or 0):
            first += s.recv(65536)
        rest, closed = b"", False
    else:
        rest, closed = read_answer(s, 5)
    s.close()
    raw = first + rest
    return {"statuses": statuses(raw), "closed": closed,
            "body_sent": len(body)}


def answer_of(s, timeout=10):
    raw, closed = read_answer(s, timeout)
    found = statuses(raw)
    return {"status": found[-1] if found else 0,
            "retry_after": header(raw, b"retry-after"),
            "closed": closed}


def budget(port, token, held):
    """Holds a body of `held` bytes half sent (reserved once 100 Continue
    came), then sends beside it a body that is over what is left, a
    chunked one, a small one and a GET; lets the held one go, then sends a
    body as large."""
    seen = {}
    hold = socket.create_connection(("127.0.0.1", port))
    hold.sendall(head(b"/v1/check", token, length(held), EXPECT))
    seen["held"] = statuses(until_continue(hold))

    def once(name, request):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(request)
        seen[name] = answer_of(s)
        s.close()

    once("over", head(b"/v1/check", token, length(1000)) + b"x" * 1000)
    once("chunked", head(b"/v1/check", token, CHUNKED) +
         b"3e8\r\n" + b"x" * 1000 + b"\r\n0\r\n\r\n")
    small = b'{"codes":["A"]}'
    once("small", head(b"/v1/check", token, length(len(small)),
                       b"Connection: close\r\n") + small)
    once("get", b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close"
         b"\r\n\r\n")
    hold.close()
    time.sleep(0.5)  # the daemon sees the close on its next pass
    once("after", head(b"/v1/check", token, length(held),
                       b"Connection: close\r\n") + b"x" * held)
    return seen


def burst(port, count, token, size, chunked=False):
    """`count` connections at once, each a POST of a `size`-byte body
    (sent whole unless the server answers first; in 64 KiB chunks if
    `chunked`): how many of each status came, and in how many seconds."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if chunked:
        piece = b"%x\r\n" % 65536 + b"x" * 65536 + b"\r\n"
        body = piece * (size // 65536) + b"0\r\n\r\n"
        request = memoryview(head(b"/v1/check", token, CHUNKED) + body)
    else:
        request = memoryview(head(b"/v1/check", token, length(size)) +
                             b"x" * size)
    chooser = selectors.DefaultSelector()
    started = time.monotonic()
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.setblocking(False)
        chooser.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE,
                         {"sent": 0, "got": b""})
    counts = {}
    open_ = count
    while open_ and time.monotonic() - started < 240:
        for key, events in chooser.select(timeout=1):
            s, state = key.fileobj, key.data
            done = False
            if events & selectors.EVENT_WRITE:
                try:
                    state["sent"] += s.send(request[state["sent"]:])
                except OSError:
                    state["sent"] = len(request)
                if state["sent"] >= len(request):
                    chooser.modify(s, selectors.EVENT_READ, state)
            if events & selectors.EVENT_READ:
                try:
                    piece = s.recv(65536)
                    state["got"] += piece
                    done = not piece or b"\r\n\r\n" in state["got"]
                except BlockingIOError:
                    pass
                except OSError:
                    done = True
            if done:
                found = statuses(state["got"])
                status = str(found[-1] if found else 0)
                counts[status] = counts.get(status, 0) + 1
                chooser.unregister(s)
                s.close()
                open_ -= 1
    return {"statuses": counts, "seconds": time.monotonic() - started}


def main():
    what, port = sys.argv[1], int(sys.argv[2])
    args = sys.argv[3:]
    if what == "expect":
        out = expect(port, args[0], int(args[1]))
    elif what == "budget":
        out = budget(port, args[0], int(args[1]))
    elif what == "burst":
        out = burst(port, int(args[0]), args[1], int(args[2]),
                    args[3:] == ["chunked"])
    else:
        raise SystemExit("unknown client " + what)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
