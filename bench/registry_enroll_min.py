#!/usr/bin/python3
"""The smallest enrolment in Python's sqlite3, for scripts/bench-registry.sh.

Each "LABEL CODE" line: the code decoded and decrypted (AES-256-CFB with the
cryptography package), split into its elements, one lookup of the machines
holding its product identifier or hardware address, the machine inserted
under its label and one observation of it; all in one transaction. None of
the checks, warnings or decisions of the tool or of registry_enroll.py: the
least a Python script must do for the same rows.

  registry_enroll_min.py DB KEY_FILE < "LABEL CODE" lines
"""

import base64
import sqlite3
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

SCHEMA = """
CREATE TABLE machines (
  machine_id INTEGER PRIMARY KEY, label TEXT NOT NULL UNIQUE,
  product_id BLOB, hardware_address BLOB, enrolled_at TEXT NOT NULL);
CREATE INDEX machines_product_id ON machines (product_id);
CREATE INDEX machines_hardware_address ON machines (hardware_address);
CREATE TABLE observations (
  observation_id INTEGER PRIMARY KEY, machine_id INTEGER NOT NULL,
  observed_at TEXT NOT NULL, code BLOB NOT NULL, product_id BLOB,
  hardware_address BLOB, internal_address BLOB, external_address BLOB);
"""


def main():
    db, key_file = sys.argv[1:3]
    key = open(key_file, "rb").read().strip()
    connection = sqlite3.connect(db, isolation_level=None)
    connection.execute("PRAGMA journal_mode = WAL")
    connection.execute("PRAGMA synchronous = NORMAL")
    connection.executescript(SCHEMA)
    connection.execute("BEGIN")
    for line in sys.stdin.buffer:
        label, _, code = line.strip().rpartition(b" ")
        sealed = base64.urlsafe_b64decode(code)
        decryptor = Cipher(algorithms.AES(key), modes.CFB(sealed[:16])).decryptor()
        parts = (decryptor.update(sealed[16:]) + decryptor.finalize()).split(
            b"^", 3)
        if len(parts) != 4:
            continue
        connection.execute(
            "SELECT machine_id FROM machines WHERE product_id = ?"
            " OR hardware_address = ?", (parts[0], parts[1])).fetchall()
        machine = connection.execute(
            "INSERT INTO machines (label, product_id, hardware_address,"
            " enrolled_at) VALUES (?, ?, ?, '2026-12-17T00:00:00Z')",
            (label.decode(), parts[0], parts[1])).lastrowid
        connection.execute(
            "INSERT INTO observations (machine_id, observed_at, code,"
            " product_id, hardware_address, internal_address,"
            " external_address) VALUES (?, '2026-12-17T00:00:00Z', ?, ?, ?,"
            " ?, ?)", (machine, code, *parts))
    connection.execute("COMMIT")


if __name__ == "__main__":
    main()
