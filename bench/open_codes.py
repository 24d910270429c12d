#!/usr/bin/python3
"""The job of tarn_machine_id_open, in Python with the cryptography package.

The yardstick of scripts/bench-open.sh: the same cleaning, decoding,
opening under a key ring, form check and warnings as the library, and the
same JSON Lines as tarn_machine_id_open --json. It leaves out only the
joining of codes broken over lines, which makes it a little faster than the
tool's job, not slower.

  open_codes.py --bench CODES_FILE KEY_FILE [SECONDS]
      opens and checks the codes in a loop for SECONDS (default 3) and
      prints "<codes per second> <share opened>"
  open_codes.py --json KEY_FILE...  < codes > results
      one JSON object per code, as tarn_machine_id_open --json writes it

Run it with Debian's /usr/bin/python3, which has cryptography.
"""

import base64
import json
import re
import socket
import sys
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

IV_SIZE = 16
QUOTES = [q.encode() for q in ('"', "'", "`", "\u201c", "\u201d", "\u2018",
                               "\u2019", "\u00ab", "\u00bb")]
SPACE = b" \t\n\v\f\r"
TO_URL_SAFE = bytes.maketrans(b"+/", b"-_")
BASE64_CHARS = re.compile(rb"[A-Za-z0-9_-]*=*")
LINE_BREAK = re.compile(rb"\s*[\r\n]\s*")
# The sending tool drops these from the product identifier and keeps
# every other byte.
BREAK_OR_SPACE = re.compile(rb"[\n\r ]")
HARDWARE = re.compile(rb"[0-9a-f]{2}(?::[0-9a-f]{2}){0,31}")
OCTET = rb"(?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])"
IPV4 = re.compile(rb"(?:" + OCTET + rb"\.){3}" + OCTET)
UUID = re.compile(rb"[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-"
                  rb"[0-9a-fA-F]{4}-[0-9a-fA-F]{12}")
PLACEHOLDERS = {
    b"00000000000000000000000000000000", b"ffffffffffffffffffffffffffffffff",
    b"03000200040005000006000700080009", b"00020003000400050006000700080009",
    b"123456781234567890abcddeefaabbcc", b"4c4c454400002010802080c04f202020",
}
HYPERVISORS = {
    b"00:05:69": "VMware", b"00:0c:29": "VMware", b"00:1c:14": "VMware",
    b"00:50:56": "VMware", b"08:00:27": "VirtualBox", b"00:15:5d": "Hyper-V",
    b"00:16:3e": "Xen", b"00:1c:42": "Parallels", b"52:54:00": "QEMU/KVM",
    b"00:03:ff": "Virtual PC",
}
WARNING_TEXTS = {
    "product-unreadable": "the product identifier is \"error\": the tool ran "
    "without the rights to read the product UUID",
    "product-not-uuid": "the product identifier is not a UUID (8-4-4-4-12 "
    "hexadecimal digits)",
    "product-placeholder": "the product UUID is a placeholder that many "
    "machines share, so it does not tell this machine apart",
    "no-hardware-address": "no hardware address: no interface was up, not "
    "loopback and with a hardware address",
    "hardware-address-local": "the hardware address is locally administered "
    "(random, or assigned by software as for virtual interfaces), so it may "
    "change",
    "no-internal-address": "no internal address: the host had no IPv4 "
    "address besides loopback",
    "internal-address-link-local": "the internal address is link-local "
    "(169.254.0.0/16): the host had no assigned IPv4 address",
    "no-external-address": "no external address: the host was offline or "
    "the address service did not answer",
    "external-not-address": "the external element is not a bare IPv4 or "
    "IPv6 address: an error page or a proxy's answer may have been sealed in",
}


class Unreadable(Exception):
    pass


def strip_wrapping(s):
    while True:
        s = s.strip(SPACE)
        before = s
        for q in QUOTES:
            if s.startswith(q):
                s = s[len(q):]
            if s.endswith(q):
                s = s[:-len(q)]
        if s == before:
            return s


def clean(line):
    """The printed code to decode and the repairs made, as the tool does."""
    s = strip_wrapping(line)
    if not s:
        raise Unreadable("not base64: nothing is left once white space and "
                         "quotes are dropped")
    repairs = []
    breaks = b"\n" in s or b"\r" in s
    if breaks:
        s = LINE_BREAK.sub(b"", s)
    if b"+" in s or b"/" in s:
        s = s.translate(TO_URL_SAFE)
        repairs.append("alphabet")
    if not BASE64_CHARS.fullmatch(s):
        raise Unreadable("not base64")
    data = len(s.rstrip(b"="))
    pad = len(s) - data
    rest = data % 4
    if rest == 1:
        raise Unreadable("not base64: one more than whole groups of four")
    needed = (4 - rest) % 4
    if pad > needed:
        raise Unreadable("not base64: too much padding")
    if pad < needed:
        s += b"=" * (needed - pad)
        repairs.insert(0, "padding")
    if breaks:
        repairs.append("line-breaks")
    return s, repairs


def form_problem(parts):
    product, hardware, internal, _ = parts
    if not product:
        return "the product identifier is empty"
    if BREAK_OR_SPACE.search(product):
        return ("the product identifier holds a line break or a space, "
                "which the tool never keeps")
    if hardware and not HARDWARE.fullmatch(hardware):
        return "the hardware address is not lowercase hexadecimal pairs"
    if internal and not IPV4.fullmatch(internal):
        return "the internal address is not a dotted-decimal IPv4 address"
    return None


def is_bare_address(external):
    if external.endswith(b"\r\n"):
        external = external[:-2]
    elif external.endswith(b"\n"):
        external = external[:-1]
    if IPV4.fullmatch(external):
        return True
    try:
        socket.inet_pton(socket.AF_INET6, external.decode("ascii"))
        return True
    except (OSError, UnicodeDecodeError, ValueError):
        return False


def warnings_of(parts):
    product, hardware, internal, external = parts
    found = []
    if product == b"error":
        found.append("product-unreadable")
    elif not UUID.fullmatch(product):
        found.append("product-not-uuid")
    elif product.lower().replace(b"-", b"") in PLACEHOLDERS:
        found.append("product-placeholder")
    hypervisor = None
    if not hardware:
        found.append("no-hardware-address")
    elif len(hardware) == 17:
        if int(hardware[:2], 16) & 2:
            found.append("hardware-address-local")
        hypervisor = HYPERVISORS.get(hardware[:8])
        if hypervisor:
            found.append("hardware-address-virtual")
    if not internal:
        found.append("no-internal-address")
    elif internal.startswith(b"169.254."):
        found.append("internal-address-link-local")
    if not external:
        found.append("no-external-address")
    elif not is_bare_address(external):
        found.append("external-not-address")
    return [(w, WARNING_TEXTS.get(w) or "the hardware address is in the "
             f"range of {hypervisor} virtual machines") for w in found]


def open_code(ring, line):
    """(verdict, reason, repairs, key name, text, elements, warnings)."""
    try:
        printed, repairs = clean(line)
    except Unreadable as e:
        return "unreadable", str(e), [], None, None, None, []
    sealed = base64.urlsafe_b64decode(printed)
    if len(sealed) < IV_SIZE:
        return ("unreadable", "too short to hold an IV: it decodes to "
                f"{len(sealed)} bytes, the IV alone takes 16", repairs, None,
                None, None, [])
    problems = []
    for name, algorithm in ring:
        decryptor = Cipher(algorithm, modes.CFB(sealed[:IV_SIZE])).decryptor()
        text = decryptor.update(sealed[IV_SIZE:]) + decryptor.finalize()
        parts = text.split(b"^", 3)
        problem = ("the opened text holds fewer than three \"^\""
                   if len(parts) < 4 else form_problem(parts))
        if problem is None:
            return ("opened", None, repairs, name, text, parts,
                    warnings_of(parts))
        problems.append(f"{name}: {problem}")
    return ("wrong key or damaged", "no key opens it to a machine code (" +
            "; ".join(problems) + ")", repairs, None, None, None, [])


def load_ring(paths):
    ring = []
    for path in paths:
        with open(path, "rb") as f:
            key = f.read().rstrip(b"\r\n")
        ring.append((path, algorithms.AES(key)))
    return ring


def text(b):
    return None if b is None else b.decode("latin-1")


def json_line(index, line, result):
    verdict, reason, repairs, key, opened, parts, warnings = result
    parts = parts or [None] * 4
    return json.dumps({
        "source": "stdin", "index": index, "input": text(line),
        "verdict": verdict, "reason": reason, "key_file": key,
        "repairs": repairs, "machine_code": text(opened),
        "product_id": text(parts[0]), "hardware_address": text(parts[1]),
        "internal_address": text(parts[2]),
        "external_address": text(parts[3]),
        "warnings": [{"id": i, "text": t} for i, t in warnings],
    }, separators=(",", ":")) + "\n"


def bench(codes_file, key_file, seconds):
    ring = load_ring([key_file])
    with open(codes_file, "rb") as f:
        codes = [line.rstrip(b"\n") for line in f]
    done = opened = 0
    start = time.perf_counter()
    while time.perf_counter() - start < seconds:
        for code in codes:
            opened += open_code(ring, code)[0] == "opened"
        done += len(codes)
    elapsed = time.perf_counter() - start
    print(f"{done / elapsed:.0f} {opened / done:.4f}")


def to_json(key_files):
    ring = load_ring(key_files)
    out = sys.stdout
    for index, line in enumerate(sys.stdin.buffer, 1):
        line = line.rstrip(b"\n")
        bare = line.strip(SPACE)
        if not bare or bare == b"machine code:":
            continue
        out.write(json_line(index, line, open_code(ring, line)))


def main(argv):
    if len(argv) >= 3 and argv[0] == "--bench":
        bench(argv[1], argv[2], float(argv[3]) if len(argv) > 3 else 3.0)
    elif len(argv) >= 2 and argv[0] == "--json":
        to_json(argv[1:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
