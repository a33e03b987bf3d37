"""Reading a running gateway's status channel."""

from __future__ import annotations

import ctypes
import json
import os
from typing import Any

from . import _calls, _native


def status_text(path: str | os.PathLike | None = None, timeout: float = 5.0) -> str:
    """The status document as the gateway wrote it (JSON text). Without `path` the usual
    places are tried: $XDG_RUNTIME_DIR/zelvanor/status, /tmp/zelvanor-UID/status (only when
    that directory is the user's own, mode 0700), /run/zelvanor/status; never a place
    relative to the current directory, and an explicit `path` must be absolute. Only a
    server running as the caller's own user or root is read (Refused otherwise)."""
    lib = _native.load()
    doc = ctypes.c_void_p()
    size = ctypes.c_size_t()
    words = _calls.buffer()
    rc = lib.zv_status(_calls.text(path, "path"), _calls.ms(timeout), ctypes.byref(doc),
                       ctypes.byref(size), words, len(words))
    _calls.check_words(lib, rc, words, "status: ")
    try:
        return ctypes.string_at(doc, size.value).decode("utf-8")
    finally:
        lib.zv_free(doc)


def status(path: str | os.PathLike | None = None, timeout: float = 5.0) -> dict[str, Any]:
    """The running gateway's status snapshot as a dict (see `status_text` for where it is
    looked for and whom it is believed from)."""
    return json.loads(status_text(path, timeout))
