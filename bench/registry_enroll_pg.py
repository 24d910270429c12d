#!/usr/bin/python3
"""The smallest enrolment in Python with psycopg2, for
scripts/bench-registry-pg.sh: registry_enroll_min.py's job on PostgreSQL.

Each "LABEL CODE" line: the code decoded and decrypted (AES-256-CFB with the
cryptography package), split into its elements, one lookup of the machines
holding its product identifier or hardware address, the machine inserted
under its label and one observation of it; all in one transaction, each
statement as psycopg2 sends it, one round trip each.

  registry_enroll_pg.py URI KEY_FILE < "LABEL CODE" lines
"""

import base64
import sys

import psycopg2
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

SCHEMA = """
CREATE TABLE machines (
  machine_id BIGSERIAL PRIMARY KEY, label TEXT NOT NULL UNIQUE,
  product_id BYTEA, hardware_address BYTEA, enrolled_at TEXT NOT NULL);
CREATE INDEX machines_product_id ON machines (product_id);
CREATE INDEX machines_hardware_address ON machines (hardware_address);
CREATE TABLE observations (
  observation_id BIGSERIAL PRIMARY KEY, machine_id BIGINT NOT NULL,
  observed_at TEXT NOT NULL, code BYTEA NOT NULL, product_id BYTEA,
  hardware_address BYTEA, internal_address BYTEA, external_address BYTEA);
"""


def main():
    uri, key_file = sys.argv[1:3]
    key = open(key_file, "rb").read().strip()
    connection = psycopg2.connect(uri)
    cursor = connection.cursor()
    cursor.execute(SCHEMA)
    connection.commit()
    for line in sys.stdin.buffer:
        label, _, code = line.strip().rpartition(b" ")
        sealed = base64.urlsafe_b64decode(code)
        decryptor = Cipher(algorithms.AES(key), modes.CFB(sealed[:16])).decryptor()
        parts = (decryptor.update(sealed[16:]) + decryptor.finalize()).split(
            b"^", 3)
        if len(parts) != 4:
            continue
        cursor.execute(
            "SELECT machine_id FROM machines WHERE product_id = %s"
            " OR hardware_address = %s", (parts[0], parts[1]))
        cursor.fetchall()
        cursor.execute(
            "INSERT INTO machines (label, product_id, hardware_address,"
            " enrolled_at) VALUES (%s, %s, %s, '2026-12-17T00:00:00Z')"
            " RETURNING machine_id", (label.decode(), parts[0], parts[1]))
        machine = cursor.fetchone()[0]
        cursor.execute(
            "INSERT INTO observations (machine_id, observed_at, code,"
            " product_id, hardware_address, internal_address,"
            " external_address) VALUES (%s, '2026-12-17T00:00:00Z', %s, %s,"
            " %s, %s, %s)", (machine, code, *parts))
    connection.commit()


if __name__ == "__main__":
    main()
