"""RFC 6455 frames for the Kubernetes double and the tests' WebSocket client."""

import base64
import hashlib
import os
import struct

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def accept_key(key):
    return base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()


def encode(opcode, payload, fin=True, masked=False):
    first = (0x80 if fin else 0) | opcode
    n = len(payload)
    bit = 0x80 if masked else 0
    if n <= 125:
        head = bytes([first, bit | n])
    elif n <= 65535:
        head = bytes([first, bit | 126]) + struct.pack(">H", n)
    else:
        head = bytes([first, bit | 127]) + struct.pack(">Q", n)
    if not masked:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i & 3] for i, b in enumerate(payload))


def parse(buf):
    """Whole frames at the front of buf: ([(fin, opcode, payload)], rest)."""
    frames = []
    while len(buf) >= 2:
        n = buf[1] & 0x7F
        at = 2
        if n == 126:
            if len(buf) < 4:
                break
            n = struct.unpack(">H", buf[2:4])[0]
            at = 4
        elif n == 127:
            if len(buf) < 10:
                break
            n = struct.unpack(">Q", buf[2:10])[0]
            at = 10
        key = None
        if buf[1] & 0x80:
            if len(buf) < at + 4:
                break
            key = buf[at:at + 4]
            at += 4
        if len(buf) < at + n:
            break
        payload = bytes(buf[at:at + n])
        if key:
            payload = bytes(b ^ key[i & 3] for i, b in enumerate(payload))
        frames.append((bool(buf[0] & 0x80), buf[0] & 0x0F, payload))
        buf = buf[at + n:]
    return frames, buf
