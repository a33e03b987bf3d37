"""Frames as they travel: a 2-byte length, a 2-byte code (both big-endian), the payload.

Expected bytes in tests are written literally; these helpers are for what a test sends and
for cutting what arrives into frames.
"""

from __future__ import annotations

import struct

HEADER = 4


def frame(code: int, payload: bytes = b"") -> bytes:
    """Encode one frame for sending."""
    return struct.pack(">HH", len(payload), code) + payload


def frame_size(data) -> int | None:
    """Size of the whole first frame of `data` (header included), or None while it has
    not all arrived."""
    if len(data) < HEADER:
        return None
    size = HEADER + struct.unpack(">H", bytes(data[:2]))[0]
    return size if len(data) >= size else None


def split_frames(data: bytes) -> list[bytes]:
    """Cut a byte run into whole frames (header included); a trailing partial frame is
    returned as the last element."""
    out, i = [], 0
    while i < len(data):
        if len(data) - i < HEADER:
            out.append(data[i:])
            break
        n = struct.unpack(">H", data[i:i + 2])[0]
        out.append(data[i:i + HEADER + n])
        i += HEADER + n
    return out


class FrameTimeout(AssertionError):
    """No complete frame arrived in time; `received` holds the bytes that did."""

    def __init__(self, message: str, received: bytes):
        super().__init__(f"{message}; received so far: {received!r}")
        self.received = received


class ConnectionClosed(AssertionError):
    """The gateway closed the connection; `received` holds the bytes read before."""

    def __init__(self, message: str, received: bytes):
        super().__init__(f"{message}; received so far: {received!r}")
        self.received = received
