#!/usr/bin/env python3
"""Writes lab_golden.json: lab link keys and sealed messages computed with the `cryptography`
package (HKDF-SHA256, ChaCha20-Poly1305), independently of the C++ cipher that the tests check.

Run from this folder: python3 make_lab_golden.py > lab_golden.json
"""
import json

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

# The same values as extensions/tunnel/lab_link_labels.hpp.
PHONE_TO_SERVER_KEY = b"tamrel-lab-packets-v1/phone"
SERVER_TO_PHONE_KEY = b"tamrel-lab-packets-v1/server"

SECRET = bytes.fromhex("8f3a1c5e27d94b06e1f2a3b4c5d6e7f80112233445566778899aabbccddeeff0")
LINK_ID = "3c9e0b7a5d1f4e2a8b6c0d9e7f1a2b3c"


def hkdf(info: bytes) -> bytes:
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=LINK_ID.encode(), info=info).derive(SECRET)


def seal(key: bytes, counter: int, plaintext: bytes, suffix: bytes) -> bytes:
    counter_bytes = counter.to_bytes(8, "big")
    nonce = bytes(4) + counter_bytes
    return counter_bytes + ChaCha20Poly1305(key).encrypt(nonce, plaintext, LINK_ID.encode() + suffix)


def packet(source: bytes, destination: bytes, source_port: int, destination_port: int) -> bytes:
    """A 40-byte TCP SYN without options (checksums are not looked at by the link)."""
    ip = bytes([0x45, 0, 0, 40, 0x12, 0x34, 0x40, 0, 64, 6, 0, 0]) + source + destination
    tcp = (source_port.to_bytes(2, "big") + destination_port.to_bytes(2, "big") + bytes(8)
           + bytes([0x50, 0x02, 0xFF, 0xFF]) + bytes(4))
    return ip + tcp


PHONE = bytes([10, 7, 0, 2])
REMOTE = bytes([10, 7, 0, 1])

outgoing = hkdf(PHONE_TO_SERVER_KEY)
incoming = hkdf(SERVER_TO_PHONE_KEY)

phone_plaintexts = [b"H", b"P" + packet(PHONE, REMOTE, 50000, 443), bytes(range(256)) * 8 + b"\x01"]
server_plaintexts = [b"H", b"P" + packet(REMOTE, PHONE, 443, 50000), b"X"]

golden = {
    "secret": SECRET.hex(),
    "id": LINK_ID,
    "outgoingKey": outgoing.hex(),
    "incomingKey": incoming.hex(),
    "phoneMessages": [
        {"plaintext": p.hex(), "sealed": seal(outgoing, n, p, b"/phone").hex()}
        for n, p in enumerate(phone_plaintexts, start=1)
    ],
    "serverMessages": [
        {"plaintext": p.hex(), "sealed": seal(incoming, n, p, b"/server").hex()}
        for n, p in enumerate(server_plaintexts, start=1)
    ],
}
print(json.dumps(golden, indent=2))
