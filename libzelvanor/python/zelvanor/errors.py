"""The package's exceptions. Every failure of the library is one of them: the library's
negative result becomes the subclass for its kind, with the library's own words (as
quorvel-client prints them) as the message."""

from __future__ import annotations


def printable(text: str | bytes) -> str:
    """`text` with every control character written as an escape (\\x1b, \\x85...): words that
    came from the network (a gateway's error text, a file name a peer handed over) are
    shown with this, so that they can never move a terminal's cursor or change its
    colours. Printable ASCII and other printable characters stay as they are."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", errors="backslashreplace")
    out = []
    for ch in text:
        o = ord(ch)
        if o < 0x20 or o == 0x7F or 0x80 <= o <= 0x9F:
            out.append(f"\\x{o:02x}")
        elif ch == "\\":
            out.append("\\\\")
        else:
            out.append(ch)
    return "".join(out)


class Error(Exception):
    """Any failure of a libzelvanor call. `code` is the library's negative result (0 for
    failures found by the package itself), `name` its symbolic name (ZV_E...)."""

    def __init__(self, message: str, code: int = 0, name: str = ""):
        super().__init__(printable(message))
        self.code = code
        self.name = name


class LibraryNotFound(Error):
    """libzelvanor could not be found or loaded; the message says where it was looked for."""


class Timeout(Error, TimeoutError):
    """The call's time-out passed before the gateway answered."""


class Refused(Error):
    """The library would not use what it was given: a file name from the network that is
    not plain, or a status channel that is not served by the caller's own user (or root)
    or lies in a directory others may change."""


class FileError(Error):
    """A file command failed: the message carries the gateway's own words (999), or the
    local file's problem."""


class ProtocolError(Error):
    """What answered broke the protocol: an answer that makes no sense for the request."""


class Disconnected(ProtocolError, ConnectionError):
    """No connection: the gateway could not be reached, ended the connection, or the
    connection failed. The handle is of no further use but to close it."""


for _cls in (Error, LibraryNotFound, Timeout, Refused, FileError, ProtocolError, Disconnected):
    _cls.__module__ = "zelvanor"  # as users name them

# The library's codes by name (zelvanor.h); any other code is a plain Error.
_KINDS = {
    "ZV_ETIMEDOUT": Timeout,
    "ZV_ENAME": Refused, "ZV_EUNTRUSTED": Refused,
    "ZV_EREFUSED": FileError, "ZV_EFILE": FileError, "ZV_ENOTSERVED": FileError,
    "ZV_EPROTOCOL": ProtocolError,
    "ZV_ECONNECT": Disconnected, "ZV_ECLOSED": Disconnected, "ZV_EIO": Disconnected,
}


def error_class(name: str) -> type[Error]:
    return _KINDS.get(name, Error)
