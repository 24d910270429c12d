#!/usr/bin/python3
"""The job of tarn_machine_registry enroll and check, in Python's sqlite3.

The yardstick of scripts/bench-registry.sh: each code is opened as
bench/open_codes.py opens it (the same cleaning, form check and warnings as
the library), its identifying elements are taken by the same rules, the
label's machine and every machine sharing an element are looked up, and a
new machine and its observation are written, in transactions of 10000 codes,
in a WAL-mode file with the same tables and indexes as the tool's: machines
are found by a 64-bit key of each element (here BLAKE2b's, which hashlib
computes in C, where the tool has its own FNV-1a).

  registry_enroll.py enroll DB KEY_FILE < "LABEL CODE" lines
  registry_enroll.py check DB KEY_FILE CODE

Run it with Debian's /usr/bin/python3, which has cryptography.
"""

import hashlib
import os
import sqlite3
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import open_codes  # noqa: E402

BATCH = 10000
SCHEMA = """
CREATE TABLE IF NOT EXISTS machines (
  machine_id INTEGER PRIMARY KEY, label TEXT NOT NULL UNIQUE,
  product_id BLOB, hardware_address BLOB, enrolled_at TEXT NOT NULL,
  product_key INTEGER, hardware_key INTEGER);
CREATE INDEX IF NOT EXISTS machines_product_key ON machines (product_key);
CREATE INDEX IF NOT EXISTS machines_hardware_key ON machines (hardware_key);
CREATE TABLE IF NOT EXISTS observations (
  observation_id INTEGER PRIMARY KEY,
  machine_id INTEGER NOT NULL REFERENCES machines (machine_id)
    ON DELETE CASCADE,
  observed_at TEXT NOT NULL, event TEXT NOT NULL, code BLOB NOT NULL,
  product_id BLOB NOT NULL, hardware_address BLOB NOT NULL,
  internal_address BLOB NOT NULL, external_address BLOB NOT NULL,
  key_file TEXT NOT NULL, warnings TEXT NOT NULL, changed TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS observations_machine_id
  ON observations (machine_id);
"""


def element_key(element):
    if element is None:
        return None
    return int.from_bytes(hashlib.blake2b(element, digest_size=8).digest(),
                          "little", signed=True)


def identity(parts):
    product, hardware = parts[0], parts[1]
    pid = product if (product and product != b"error" and not (
        open_codes.UUID.fullmatch(product) and
        product.lower().replace(b"-", b"") in open_codes.PLACEHOLDERS)) \
        else None
    mac = None
    if len(hardware) >= 2 and not int(hardware[:2], 16) & 3 and \
            hardware.strip(b"0:"):
        mac = hardware
    return pid, mac


def connect(path):
    db = sqlite3.connect(path, isolation_level=None, timeout=60)
    db.execute("PRAGMA foreign_keys = ON")
    db.execute("PRAGMA journal_mode = WAL")
    db.execute("PRAGMA synchronous = NORMAL")
    db.execute("PRAGMA cache_size = -16384")
    db.execute("PRAGMA wal_autocheckpoint = 10000")
    db.executescript(SCHEMA)
    return db


def sharing(db, pid, mac):
    found = {}
    for key, column, value in (("product_key", "product_id", pid),
                               ("hardware_key", "hardware_address", mac)):
        if value is not None:
            for row in db.execute(
                    "SELECT machine_id, label, product_id, hardware_address"
                    f" FROM machines WHERE {key} = ? AND {column} = ?",
                    (element_key(value), value)):
                found[row[0]] = row
    return [found[k] for k in sorted(found)]


def enroll(path, key_file):
    db = connect(path)
    ring = open_codes.load_ring([key_file])
    now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    out = sys.stdout
    in_batch = 0
    refused = 0
    db.execute("BEGIN IMMEDIATE")
    for number, line in enumerate(sys.stdin.buffer, 1):
        words = line.split()
        if not words or words[0].startswith(b"#") or len(words) < 2:
            continue
        label, code = b" ".join(words[:-1]).decode(), words[-1]
        verdict, reason, _, key, _, parts, warnings = \
            open_codes.open_code(ring, code)
        if verdict != "opened":
            out.write(f"line {number}: \"{label}\": unopened: {reason}\n")
            refused += 1
            continue
        pid, mac = identity(parts)
        own = db.execute("SELECT machine_id FROM machines WHERE label = ?",
                         (label,)).fetchone()
        matches = [m for m in sharing(db, pid, mac)
                   if (pid and m[2] == pid) or (mac and m[3] == mac)]
        if pid is None and mac is None or matches or own:
            # The benchmark's codes are all new; anything else is refused.
            out.write(f"line {number}: \"{label}\": refused\n")
            refused += 1
            continue
        machine = db.execute(
            "INSERT INTO machines (label, product_id, hardware_address,"
            " enrolled_at, product_key, hardware_key)"
            " VALUES (?, ?, ?, ?, ?, ?)",
            (label, pid, mac, now, element_key(pid),
             element_key(mac))).lastrowid
        db.execute(
            "INSERT INTO observations (machine_id, observed_at, event, code,"
            " product_id, hardware_address, internal_address,"
            " external_address, key_file, warnings, changed)"
            " VALUES (?, ?, 'new', ?, ?, ?, ?, ?, ?, ?, '')",
            (machine, now, code, parts[0], parts[1], parts[2], parts[3], key,
             ",".join(w for w, _ in warnings)))
        out.write(f"line {number}: \"{label}\": new: recorded\n")
        in_batch += 1
        if in_batch == BATCH:
            db.execute("COMMIT")
            db.execute("BEGIN IMMEDIATE")
            in_batch = 0
    db.execute("COMMIT")
    return 1 if refused else 0


def check(path, key_file, code):
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    ring = open_codes.load_ring([key_file])
    verdict, reason, _, _, _, parts, _ = open_codes.open_code(ring, code.encode())
    if verdict != "opened":
        print(f"argument 1: unopened: {reason}")
        return 1
    pid, mac = identity(parts)
    matches = [m for m in sharing(db, pid, mac)
               if (pid and m[2] == pid) or (mac and m[3] == mac)]
    if not matches:
        print("argument 1: unknown")
        return 1
    print(f"argument 1: known as \"{matches[0][1]}\"")
    return 0


def main(argv):
    if len(argv) == 3 and argv[0] == "enroll":
        return enroll(argv[1], argv[2])
    if len(argv) == 4 and argv[0] == "check":
        return check(argv[1], argv[2], argv[3])
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
