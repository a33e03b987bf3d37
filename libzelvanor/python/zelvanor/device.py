"""The device side: hearing the gateways' announcements on UDP port 12390."""

from __future__ import annotations

import ctypes
from typing import Iterator, NamedTuple

from . import _calls, _native
from .client import _Owner
from .errors import printable

ANNOUNCEMENT_PORT = 12390


class Announcement(NamedTuple):
    """One gateway announcement: the `address` the gateway announced (where to connect),
    the `sender` of the datagram ("a.b.c.d:port"), and `searched`: True when it was sent to
    this host alone from port 12390, a device search (answer it by registering again, on
    a fresh connection, with the searched address as the address text)."""

    address: str
    sender: str
    searched: bool

    def __repr__(self) -> str:
        return (f"Announcement(address='{printable(self.address)}', "
                f"sender='{printable(self.sender)}', searched={self.searched})")


class Listener(_Owner):
    """Announcements as they arrive; use `listen()` to make one, and `with` (or `close()`)
    to end it. It shares the port with a gateway's search socket on the same host.
    Datagrams that are no announcement are passed over."""

    _what = "listener"
    _closer = "zv_listener_close"

    def __init__(self, lib, handle: ctypes.c_void_p, port: int):
        super().__init__(lib, handle)
        self.port = port

    def receive(self, timeout: float | None = None) -> Announcement | None:
        """The next announcement, or None when none came within `timeout` seconds (0:
        only what is there; None: wait as long as it takes)."""
        a = _native.Announcement()
        rc = self._lib.zv_listener_receive(self._handle(), _calls.ms(timeout, _calls.FOREVER_MS),
                                           ctypes.byref(a))
        if rc < 0:
            raise _calls.fail(self._lib, rc, None, "announcements: ")
        if rc == 0:
            return None
        return Announcement(a.address.decode("ascii"), a.sender.decode("ascii"),
                            bool(a.searched))

    def __iter__(self) -> Iterator[Announcement]:
        while True:
            got = self.receive()
            if got is not None:
                yield got

    def fileno(self) -> int:
        """The socket, for a selector to wait on; then `receive(0)`."""
        return self._lib.zv_listener_fileno(self._handle())


def listen(port: int = ANNOUNCEMENT_PORT) -> Listener:
    """Listen for announcements on UDP `port` of every address."""
    lib = _native.load()
    handle = ctypes.c_void_p()
    words = _calls.buffer()
    rc = lib.zv_listen_announcements(int(port), ctypes.byref(handle), words, len(words))
    _calls.check_words(lib, rc, words)
    return Listener(lib, handle, port)


def discover(timeout: float = 15.0) -> str:
    """The address of the first gateway heard within `timeout` seconds (gateways announce
    themselves every 10 seconds); Timeout when none was."""
    lib = _native.load()
    address, words = _calls.buffer(16), _calls.buffer()
    rc = lib.zv_discover(_calls.ms(timeout), address, len(address), words, len(words))
    _calls.check_words(lib, rc, words)
    return address.value.decode("ascii")
