#!/usr/bin/env python3
"""Clients of tarn_machine_registryd that hold its timers and its cap per
client to account: slow heads, crowds from one address, raw heads, requests
left unfinished. Each prints what it saw as one JSON object."""

import json
import resource
import selectors
import socket
import sys
import time

OTHER = "127.0.0.2"  # another client, on another loopback address


def status_of(answer):
    return int(answer.split(b" ")[1]) if answer.startswith(b"HTTP/") else 0


def connect(port, source="127.0.0.1"):
    return socket.create_connection(("127.0.0.1", port), timeout=10,
                                    source_address=(source, 0))


def health(port, source):
    """GET /healthz on a connection of its own: the status and how long it
    took (status 0 when the connection was closed without an answer)."""
    started = time.monotonic()
    try:
        s = connect(port, source)
        s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n"
                  b"Connection: close\r\n\r\n")
        answer = b""
        while True:
            got = s.recv(65536)
            if not got:
                break
            answer += got
        s.close()
    except OSError:
        answer = b""
    return status_of(answer), time.monotonic() - started


def dribble(port, what, gap):
    """A request line ("line") or headers ("headers", "kept": after an
    answer on the same connection) a byte every `gap` seconds: the answer's
    status and the seconds from the first byte."""
    s = connect(port)
    if what == "kept":
        # An answer first, on a connection kept alive.
        s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
        answer = b""
        while b"\r\n\r\n" not in answer:
            answer += s.recv(65536)
    raw = (b"GET /healthz" + b"x" * 40 if what == "line" else
           b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 40)
    s.settimeout(gap)
    started = time.monotonic()
    answer = b""
    for b in raw:
        try:
            s.sendall(bytes([b]))
            got = s.recv(65536)
        except socket.timeout:
            continue
        except OSError:
            break
        answer += got
        if not got:
            break
        s.settimeout(2)  # the rest of the answer, then the close
    closed = False
    try:
        closed = s.recv(65536) == b""
    except OSError:
        closed = True
    return {"status": status_of(answer), "closed": closed,
            "seconds": time.monotonic() - started}


def crowd(port, count, gap, seconds):
    """`count` connections from 127.0.0.1, each sending its headers a byte
    every `gap` seconds, for `seconds`; meanwhile another address asks
    /healthz four times a second. What each side saw."""
    resource.setrlimit(resource.RLIMIT_NOFILE, (count + 256, count + 256))
    selector = selectors.DefaultSelector()
    opened = {}
    for _ in range(count):
        s = connect(port)
        s.setblocking(False)
        try:
            s.send(b"GET /healthz HTTP/1.1\r\nHost: x\r\n")
        except OSError:
            s.close()
            continue
        opened[s] = time.monotonic()
        selector.register(s, selectors.EVENT_READ)
    statuses, worst = {}, 0.0
    closed_at_once, cut, other_answers = 0, [], []
    started = time.monotonic()
    next_byte = next_ask = started
    while time.monotonic() - started < seconds:
        now = time.monotonic()
        if now >= next_ask:
            status, took = health(port, OTHER)
            statuses[str(status)] = statuses.get(str(status), 0) + 1
            worst = max(worst, took)
            next_ask = now + 0.25
        if now >= next_byte:
            for s in list(opened):
                try:
                    s.send(b"a")
                except OSError:
                    pass
            next_byte = now + gap
        for key, _ in selector.select(timeout=0.05):
            s = key.fileobj
            try:
                answer = s.recv(65536)
            except OSError:
                answer = b""
            if status_of(answer) == 408:
                cut.append(time.monotonic() - opened[s])
            elif answer:
                other_answers.append(answer[:40].decode("latin-1"))
            else:
                closed_at_once += 1
            selector.unregister(s)
            s.close()
            del opened[s]
    return {"other": statuses, "other_worst": worst,
            "closed_at_once": closed_at_once, "cut": len(cut),
            "latest_cut": max(cut, default=0.0), "still_open": len(opened),
            "other_answers": other_answers[:3]}


def closed_unanswered(s):
    """Whether the server has closed `s`, unasked."""
    s.setblocking(False)
    try:
        return s.recv(65536) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True
    finally:
        s.setblocking(True)


def cap(port, count):
    """`count` silent connections from 127.0.0.1: how many the server
    closed at once; then /healthz from another address and from this one,
    and from this one again once one of its connections went."""
    held = [connect(port) for _ in range(count)]
    time.sleep(0.5)
    open_ = [s for s in held if not closed_unanswered(s)]
    closed = count - len(open_)
    other, _ = health(port, OTHER)
    same, _ = health(port, "127.0.0.1")
    open_.pop().close()
    time.sleep(0.5)
    after, _ = health(port, "127.0.0.1")
    return {"closed_at_once": closed, "other": other,
            "same": same, "same_after_one_went": after}


def raw(port, head_hex):
    """A raw head (hex): the status of the first answer and whether the
    server closed the connection after it."""
    s = connect(port)
    s.sendall(bytes.fromhex(head_hex))
    s.settimeout(3)
    answer = b""
    closed = False
    try:
        while True:
            got = s.recv(65536)
            if not got:
                closed = True
                break
            answer += got
    except OSError:
        pass
    return {"status": status_of(answer), "closed": closed,
            "answers": sum(line.startswith(b"HTTP/")
                           for line in answer.split(b"\r\n"))}


def abort(port, count, token):
    """`count` requests with `token`, each left unfinished and its
    connection closed once the server has read what came, a hundred at a
    time."""
    for start in range(0, count, 100):
        batch = [connect(port) for _ in range(min(100, count - start))]
        for s in batch:
            s.sendall(b"POST /v1/check HTTP/1.1\r\nHost: x\r\n"
                      b"Authorization: Bearer " + token.encode() +
                      b"\r\nContent-Length: 100\r\n\r\n{")
        time.sleep(0.1)
        for s in batch:
            s.close()
    return {"sent": count}


def main():
    port = int(sys.argv[2])
    what = sys.argv[1]
    if what == "dribble":
        out = dribble(port, sys.argv[3], float(sys.argv[4]))
    elif what == "crowd":
        out = crowd(port, int(sys.argv[3]), float(sys.argv[4]),
                    float(sys.argv[5]))
    elif what == "cap":
        out = cap(port, int(sys.argv[3]))
    elif what == "raw":
        out = raw(port, sys.argv[3])
    elif what == "abort":
        out = abort(port, int(sys.argv[3]), sys.argv[4])
    else:
        sys.exit("unknown client " + what)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
