"""An independent reader and writer of backup archives and encrypted
recordings, written from the format description with python3-cryptography,
so that the library's files are checked against a second implementation.

    format_peer.py backup-open PRIVATE_KEY_B64 ARCHIVE OUT
    format_peer.py backup-seal PUBLIC_KEY_B64 JOB_ID IN ARCHIVE
    format_peer.py recording-open KEY_HEX RECORDING OUT   (prints complete/incomplete)
    format_peer.py recording-seal KEY_HEX IN RECORDING
"""
import base64
import json
import os
import struct
import sys
from datetime import datetime, timezone

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

CHUNK = 1 << 20
BACKUP_MAGIC = b"KORVBK1\n"
WRAP_SALT = b"korvane backup kek"
WRAP_LABEL = b"korvane backup wrap"
RECORDING_MAGIC = b"KORVREC1"


def raw_public(key):
    return key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def wrap_key(shared, epk, recipient):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=WRAP_SALT, info=epk + recipient).derive(shared)


def backup_open(private_b64, archive_path, out_path):
    der = base64.b64decode(private_b64, validate=True)
    secret = der if len(der) == 32 else der[-32:]
    private = X25519PrivateKey.from_private_bytes(secret)
    data = open(archive_path, "rb").read()
    assert data[:8] == BACKUP_MAGIC
    (n,) = struct.unpack(">I", data[8:12])
    header = json.loads(data[12:12 + n])
    assert header["v"] == 1 and header["alg"] == "x25519-hkdf-sha256+aes-256-gcm"
    epk = base64.b64decode(header["epk"], validate=True)
    wrapped = base64.b64decode(header["wrapped_key"], validate=True)
    nonce_base = base64.b64decode(header["nonce_base"], validate=True)
    shared = private.exchange(X25519PublicKey.from_public_bytes(epk))
    kek = wrap_key(shared, epk, raw_public(private.public_key()))
    data_key = AESGCM(kek).decrypt(wrapped[:12], wrapped[12:], WRAP_LABEL)
    aead = AESGCM(data_key)
    pos, index, out = 12 + n, 0, bytearray()
    while True:
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        frame = data[pos + 4:pos + 4 + length]
        assert len(frame) == length
        index_bytes = struct.pack(">I", index)
        plain = aead.decrypt(nonce_base + index_bytes, frame, index_bytes)
        pos += 4 + length
        if not plain:
            assert pos == len(data), "data after the end marker"
            break
        out += plain
        index += 1
    open(out_path, "wb").write(out)


def backup_seal(public_b64, job_id, in_path, archive_path):
    recipient = base64.b64decode(public_b64, validate=True)
    ephemeral = X25519PrivateKey.generate()
    epk = raw_public(ephemeral.public_key())
    shared = ephemeral.exchange(X25519PublicKey.from_public_bytes(recipient))
    data_key, wrap_nonce, nonce_base = os.urandom(32), os.urandom(12), os.urandom(8)
    wrapped = wrap_nonce + AESGCM(wrap_key(shared, epk, recipient)).encrypt(wrap_nonce, data_key, WRAP_LABEL)
    header = {
        "v": 1,
        "alg": "x25519-hkdf-sha256+aes-256-gcm",
        "epk": base64.b64encode(epk).decode(),
        "wrapped_key": base64.b64encode(wrapped).decode(),
        "nonce_base": base64.b64encode(nonce_base).decode(),
        "job_id": job_id,
        "created_at": datetime.now(timezone.utc).isoformat(),
    }
    text = json.dumps(header, separators=(",", ":")).encode()
    aead = AESGCM(data_key)
    data = open(in_path, "rb").read()
    chunks = [data[i:i + CHUNK] for i in range(0, len(data), CHUNK)] + [b""]
    out = bytearray(BACKUP_MAGIC + struct.pack(">I", len(text)) + text)
    for index, chunk in enumerate(chunks):
        index_bytes = struct.pack(">I", index)
        sealed = aead.encrypt(nonce_base + index_bytes, chunk, index_bytes)
        out += struct.pack(">I", len(sealed)) + sealed
    open(archive_path, "wb").write(out)


def recording_aad(index, final):
    return RECORDING_MAGIC + struct.pack(">I", index) + bytes([1 if final else 0])


def recording_open(key_hex, rec_path, out_path):
    aead = AESGCM(bytes.fromhex(key_hex))
    data = open(rec_path, "rb").read()
    assert data[:8] == RECORDING_MAGIC
    nonce_base, pos, index, out, complete = data[8:16], 16, 0, bytearray(), False
    while pos + 4 <= len(data) and not complete:
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        frame = data[pos + 4:pos + 4 + length]
        if len(frame) < length:
            break
        nonce = nonce_base + struct.pack(">I", index)
        try:
            out += aead.decrypt(nonce, frame, recording_aad(index, False))
        except Exception:
            out += aead.decrypt(nonce, frame, recording_aad(index, True))
            complete = True
        pos += 4 + length
        index += 1
    assert not complete or pos == len(data), "data after the final frame"
    open(out_path, "wb").write(out)
    print("complete" if complete else "incomplete")


def recording_seal(key_hex, in_path, rec_path):
    aead = AESGCM(bytes.fromhex(key_hex))
    nonce_base = os.urandom(8)
    data = open(in_path, "rb").read()
    chunks = [data[i:i + CHUNK] for i in range(0, len(data), CHUNK)] or [b""]
    out = bytearray(RECORDING_MAGIC + nonce_base)
    for index, chunk in enumerate(chunks):
        final = index == len(chunks) - 1
        sealed = aead.encrypt(nonce_base + struct.pack(">I", index), chunk, recording_aad(index, final))
        out += struct.pack(">I", len(sealed)) + sealed
    open(rec_path, "wb").write(out)


if __name__ == "__main__":
    commands = {
        "backup-open": backup_open,
        "backup-seal": backup_seal,
        "recording-open": recording_open,
        "recording-seal": recording_seal,
    }
    commands[sys.argv[1]](*sys.argv[2:])
