"""A licence for this host, made as the desk makes one, for the benchmarks.

Bound to the host's first hardware address, so that the tool reads the
identity and finds it: the whole of a valid check. Signed by OpenSSL's own
tool with the key of `scratch`/desk.pem, whose public half in DER is
`scratch`/`der`.
"""
import base64
import hashlib
import os
import secrets
import subprocess
import sys
import time


def host_address(who):
    for name in sorted(os.listdir("/sys/class/net")):
        if name == "lo":
            continue
        try:
            text = open(f"/sys/class/net/{name}/address").read().strip()
        except OSError:
            continue
        if text and text != "00:00:00:00:00:00":
            return text
    sys.exit(f"{who}: no interface with a hardware address")


def block(label, data):
    text = base64.b64encode(data).decode()
    lines = [text[i:i + 64] for i in range(0, len(text), 64)]
    return f"-----BEGIN {label}-----\n" + "\n".join(lines) + \
        f"\n-----END {label}-----\n"


def host_licence(who, scratch, der):
    """Writes scratch/licence, and the bytes signed and the signature in
    scratch/signed and scratch/signature; returns the licence's path."""
    address = host_address(who)
    licence_id = secrets.token_hex(16)
    key_id = hashlib.sha256(open(f"{scratch}/{der}", "rb").read()).hexdigest()[:16]
    digest = hashlib.sha256(f"{licence_id}\n{address}".encode()).hexdigest()
    stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - 3600))
    payload = (
        '{"format":1,"licence_id":"%s","key_id":"%s","product":"bench",'
        '"label":"bench-host","issued_at":"%s","not_before":"%s",'
        '"expires_at":null,"match":"any","identity":{"hardware_address":"%s"},'
        '"features":{}}' % (licence_id, key_id, stamp, stamp, digest)).encode()
    open(f"{scratch}/signed", "wb").write(b"tarn licence v1\n" + payload)
    subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey",
                    f"{scratch}/desk.pem", "-in", f"{scratch}/signed", "-out",
                    f"{scratch}/signature"], check=True)
    signature = open(f"{scratch}/signature", "rb").read()
    licence = f"{scratch}/licence"
    open(licence, "w").write(block("TARN LICENCE", payload) +
                             block("TARN LICENCE SIGNATURE", signature))
    return licence
