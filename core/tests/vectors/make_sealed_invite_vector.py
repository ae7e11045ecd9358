#!/usr/bin/env python3
"""Writes sealed_invite.json: one sealed enrollment invitation computed with python3-cryptography,
independently of the core's own code, from fixed keys and a fixed nonce.

Run with Debian's interpreter, which has the package:
    /usr/bin/python3 core/tests/vectors/make_sealed_invite_vector.py > core/tests/vectors/sealed_invite.json
"""

import base64
import hashlib
import json
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

INFO = b"rficil-hkthqs-n2"
RAW = serialization.Encoding.Raw
RAW_PUBLIC = serialization.PublicFormat.Raw


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def fixed(label: str) -> bytes:
    return hashlib.sha256(label.encode("ascii")).digest()


def public_of(secret: bytes) -> bytes:
    return X25519PrivateKey.from_private_bytes(secret).public_key().public_bytes(RAW, RAW_PUBLIC)


def main() -> None:
    device_secret = fixed("korvan sealed invite vector: requester device key")
    ephemeral_secret = fixed("korvan sealed invite vector: ephemeral key")
    daemon_secret = fixed("korvan sealed invite vector: daemon key")
    nonce = fixed("korvan sealed invite vector: nonce")[:12]
    pairing_id = "pr_4f7Q-k2"

    daemon_public = public_of(daemon_secret)
    invitation = {
        "version": 1,
        "daemon_public_key": b64url(daemon_public),
        "daemon_fingerprint": b64url(hashlib.sha256(daemon_public).digest()[:16]),
        "relay_access": [{"route": "relay+wss://relay.example.net/r/7", "slot": "slot-91c"}],
        "label": "studio mac",
    }
    link = "zarn://enroll/" + b64url(json.dumps(invitation, separators=(",", ":")).encode())

    requester_public = public_of(device_secret)
    ephemeral = X25519PrivateKey.from_private_bytes(ephemeral_secret)
    ephemeral_public = ephemeral.public_key().public_bytes(RAW, RAW_PUBLIC)
    shared = ephemeral.exchange(X25519PrivateKey.from_private_bytes(device_secret).public_key())
    key = HKDF(
        algorithm=hashes.SHA256(), length=32, salt=ephemeral_public + requester_public, info=INFO
    ).derive(shared)
    sealed_body = ChaCha20Poly1305(key).encrypt(nonce, link.encode(), pairing_id.encode())
    sealed = b64url(b"\x01" + ephemeral_public + nonce + sealed_body)

    json.dump(
        {
            "device_secret_hex": device_secret.hex(),
            "requester_public_hex": requester_public.hex(),
            "ephemeral_secret_hex": ephemeral_secret.hex(),
            "nonce_hex": nonce.hex(),
            "pairing_id": pairing_id,
            "link": link,
            "route": invitation["relay_access"][0]["route"],
            "slot": invitation["relay_access"][0]["slot"],
            "daemon_fingerprint": invitation["daemon_fingerprint"],
            "invite_key_hex": key.hex(),
            "sealed": sealed,
        },
        sys.stdout,
        indent=2,
    )
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
