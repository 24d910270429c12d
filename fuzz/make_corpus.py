#!/usr/bin/python3
"""Writes the seed corpus of open_code_fuzz into fuzz/corpus/.

The seeds are codes sealed under the fuzz target's two keys, as printed and
as people damage them, and plain machine codes. Run with Debian's
/usr/bin/python3 (it has cryptography); the IVs are fixed, so the output is
the same every time.
"""

import base64
import os
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

KEYS = [b"fuzz-key-one: 32 printable chars",
        b"fuzz-key-two: 32 printable chars"]
CODE = (b"4c4c4544-0042-3510-8053-b7c04f4e3232^00:1a:2b:3c:4d:5e^10.0.0.2^"
        b"203.0.113.7\n")


def seal(key, plain, seed):
    iv = bytes((seed * 31 + i * 7) % 256 for i in range(16))
    enc = Cipher(algorithms.AES(KEYS[key]), modes.CFB(iv)).encryptor()
    return base64.urlsafe_b64encode(iv + enc.update(plain) + enc.finalize())


def main():
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(folder, exist_ok=True)
    code = seal(0, CODE, 1)
    html = seal(1, b"error^^169.254.9.9^<html><body>502</body></html>", 2)
    seeds = {
        "printed": code,
        "report": b"machine code: \n\n" + code + b"\n",
        "second_key": seal(1, b"error^^^", 3),
        "unpadded": code.rstrip(b"="),
        "standard_alphabet": code.replace(b"-", b"+").replace(b"_", b"/"),
        "quoted": b'  "' + code + b'"\t',
        "wrapped": code[:40] + b"\r\n" + code[40:80] + b"\n" + code[80:],
        "two_codes": code + b"\n" + html + b"\n\n" + seal(0, b"u^^^", 4),
        "error_page": html,
        "odd_bytes": seal(0, b"ab\tcd\xe9\xff^02:00:5e:00:00:01^^x^y\x00",
                          5),
        "cut_short": code[:50],
        "changed": code[:60] + (b"A" if code[60:61] != b"A" else b"B") +
        code[61:],
        "plain_code": CODE,
        "plain_virtual": b"00000000-0000-0000-0000-000000000000"
                         b"^52:54:00:12:34:56^169.254.1.1^2001:db8::1\r\n",
        "not_base64": b"not base64!",
        "short": b"AAAA",
    }
    for name, content in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(content)


if __name__ == "__main__":
    main()
