"""zelvanor: talk to a Quorvel gateway from Python.

A thin layer over libzelvanor (ctypes): the frames, registration, the chunked file
transfer, device search and the status channel are the C library's, with its rules about
whom to believe, so a Python tool behaves as a C tool does.

    import zelvanor
    with zelvanor.connect("127.0.0.1", timeout=5) as gw:   # port 52554 by default
        me = gw.register(3)                                # -> "127.0.0.1:40112"
        gw.send(300, "10.0.0.5:40000", b"hello")
        frame = gw.receive(timeout=1.0)                    # Frame(code, sender, payload) or None
        name = gw.put("image.bin", progress=lambda done, total: None)
        gw.get(name, "copy.bin"); gw.delete(name); gw.search("10.0.0.5")
        for notice in gw.devices(timeout=10): ...
    zelvanor.status()                                      # the status snapshot as a dict

The device side: `listen()` gives the gateways' announcements as they come, `discover()`
the first gateway heard; a device reads a file a tool handed over (202) with
`gw.offer(frame)`, which refuses a name that is not plain, and `gw.get`.

Errors are exceptions: `Error` and its subclasses `Timeout`, `Refused` (a name or a
status channel the library will not use), `FileError` (with the gateway's words),
`ProtocolError` and its subclass `Disconnected`; `LibraryNotFound` when libzelvanor.so.1 is
neither beside the package, nor under the prefix it is installed in, nor on the loader's
path (set ZELVANOR_LIBRARY to the library's file to name it outright).

A `Gateway` belongs to one thread at a time; `fileno()` lets a selector or asyncio wait on
it. Text that came from the network is shown through `printable()`.
"""

from .client import (CODE_DEPARTURE, CODE_NOTICE, CODE_OFFER, DEFAULT_PORT, ROLE_DEVICE,
                     ROLE_OBSERVER, Frame, Gateway, Notice, Offer, ProgressFn, connect,
                     is_plain_name)
from .device import ANNOUNCEMENT_PORT, Announcement, Listener, discover, listen
from .errors import (Disconnected, Error, FileError, LibraryNotFound, ProtocolError, Refused,
                     Timeout, printable)
from .status import status, status_text


def version() -> str:
    """The version of the libzelvanor in use."""
    from . import _native

    return _native.load().zv_version().decode("ascii")


__all__ = [
    "ANNOUNCEMENT_PORT", "Announcement", "CODE_DEPARTURE", "CODE_NOTICE", "CODE_OFFER",
    "DEFAULT_PORT", "Disconnected", "Error", "FileError", "Frame", "Gateway", "LibraryNotFound",
    "Listener", "Notice", "Offer", "ProgressFn", "ProtocolError", "ROLE_DEVICE",
    "ROLE_OBSERVER", "Refused", "Timeout", "connect", "discover", "is_plain_name", "listen",
    "printable", "status", "status_text", "version",
]
