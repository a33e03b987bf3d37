"""What every call of the package shares: turning arguments into C text and time-outs, and
a negative result into the exception of its kind."""

from __future__ import annotations

import ctypes
import os

from .errors import Error, error_class

WORDS_SIZE = 512  # room for the library's words about a failure
FOREVER_MS = 2**31 - 1


def ms(seconds: float | None, default: int = -1) -> int:
    """Seconds as the library's milliseconds; None is `default` (-1: the handle's own)."""
    if seconds is None:
        return default
    if seconds < 0:
        raise ValueError("a time-out is not negative")
    return min(int(seconds * 1000 + 0.5), FOREVER_MS)


def text(value, what: str) -> bytes | None:
    """str (UTF-8), bytes or a path as C text; None stays NULL."""
    if value is None:
        return None
    if isinstance(value, os.PathLike):
        value = os.fsencode(value)
    if isinstance(value, str):
        value = value.encode("utf-8")
    if b"\0" in value:
        raise ValueError(f"{what} holds a NUL byte")
    return bytes(value)


def fail(lib, rc: int, words: bytes | None, prefix: str = "") -> Error:
    """The exception for a negative result `rc`, with the library's words."""
    name = (lib.zv_error_name(rc) or b"").decode("ascii", "replace")
    message = words.decode("utf-8", "replace") if words else (name or f"error {rc}")
    return error_class(name)(prefix + message, rc, name)


def check_words(lib, rc: int, buf, prefix: str = "") -> int:
    """For the calls that write their words into a buffer of the caller's."""
    if rc < 0:
        raise fail(lib, rc, buf.value if buf is not None else None, prefix)
    return rc


def buffer(size: int = WORDS_SIZE):
    return ctypes.create_string_buffer(size)
