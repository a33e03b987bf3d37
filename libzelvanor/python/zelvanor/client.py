"""A connection to the gateway: `connect()` and the `Gateway` it gives."""

from __future__ import annotations

import ctypes
import os
from typing import Callable, Iterator, NamedTuple, Self

from . import _calls, _native
from .errors import Error, printable

DEFAULT_PORT = 52554
ROLE_DEVICE = 2
ROLE_OBSERVER = 3
CODE_NOTICE = 26
CODE_DEPARTURE = 174
CODE_OFFER = 202

_PEER_NAME_SIZE = 22  # "255.255.255.255:65535" and its NUL
_FILE_NAME_SIZE = 256  # a plain name is at most 255 bytes

ProgressFn = Callable[[int, int], None]


class Frame(NamedTuple):
    """One frame as it came. For a relayed frame `sender` is the relaying peer's name
    ("10.0.0.5:40000") and `payload` the text after it and its blank; for the gateway's own
    frames (its answers and its notices 26, 174 and 202, whose text names a peer first)
    `sender` is None and `payload` the whole text. A code the gateway writes and peers may
    relay as well is the gateway's when its text has the gateway's shape (see zelvanor(3))."""

    code: int
    sender: str | None
    payload: bytes

    def __repr__(self) -> str:
        sender = "None" if self.sender is None else f"'{printable(self.sender)}'"
        return f"Frame(code={self.code}, sender={sender}, payload={self.payload!r})"


class Notice(NamedTuple):
    """What an observer hears about a device: present (notice 26), with `match` True when
    the device answered a pending search; or gone (174, the device left)."""

    name: str
    present: bool
    match: bool = False

    def __repr__(self) -> str:
        return (f"Notice(name='{printable(self.name)}', present={self.present}, "
                f"match={self.match})")


class Offer(NamedTuple):
    """A file a tool handed over (202): `file` is the gateway file to fetch (always a
    plain name), `label` the name the tool suggests for it, `sender` the tool."""

    sender: str
    file: str
    label: str

    def __repr__(self) -> str:
        return (f"Offer(sender='{printable(self.sender)}', file='{printable(self.file)}', "
                f"label='{printable(self.label)}')")


def is_plain_name(name: str | bytes) -> bool:
    """Whether a gateway file name may be used: 1 to 255 printable ASCII characters
    without blanks, no `/`, `\\`, `:` or `"`, not starting with `.`. A name that came from
    the network and is not plain is never fetched, deleted nor used as a local name."""
    try:
        raw = _calls.text(name, "name")
    except ValueError:
        return False
    return bool(_native.load().zv_name_is_plain(raw))


class _Owner:
    """What owns one of the library's handles: `close()`, the end of a `with`, or being
    dropped frees it, once. `_what` names it in the error of a call after that, and
    `_closer` is the library's call that frees it."""

    _what = "handle"
    _closer = ""

    def __init__(self, lib, handle: ctypes.c_void_p):
        self._lib = lib
        self._h = handle

    def _handle(self) -> ctypes.c_void_p:
        if self._h is None:
            raise Error(f"the {self._what} is closed")
        return self._h

    def close(self) -> None:
        """End it (again is harmless)."""
        if self._h is not None:
            h, self._h = self._h, None
            getattr(self._lib, self._closer)(h)

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_h", None) is not None:
            self.close()


class Gateway(_Owner):
    """One connection to the gateway; use `connect()` to make one, and `with` (or
    `close()`) to end it. A handle belongs to one thread at a time: two threads that each
    need the gateway open a connection each. Every call that waits is bounded by
    `timeout` (seconds; set at `connect`, changeable)."""

    _what = "connection"
    _closer = "zv_close"

    def __init__(self, lib, handle: ctypes.c_void_p, host: str, port: int, timeout: float):
        super().__init__(lib, handle)
        self.host = host
        self.port = port
        self._timeout = timeout
        self.name: str | None = None

    # -- the plumbing every call shares

    def _check(self, rc: int) -> int:
        if rc < 0:
            raise _calls.fail(self._lib, rc, self._lib.zv_last_error(self._h))
        return rc

    # -- the calls

    @property
    def timeout(self) -> float:
        """Seconds every call that waits for an answer may wait."""
        return self._timeout

    @timeout.setter
    def timeout(self, seconds: float) -> None:
        ms = _calls.ms(seconds)
        if ms <= 0:
            raise ValueError("the time-out of a connection is more than 0")
        self._check(self._lib.zv_set_timeout(self._handle(), ms))
        self._timeout = seconds

    def register(self, role: int, hwaddr: str | None = None,
                 address: str | None = None) -> str:
        """Register with `role` (2 a device, 3 an observer; other roles take part in
        nothing), optionally with a hardware address ("02:00:00:12:34:56") and the address
        text a pending search is compared with (both or neither). Returns the name the
        gateway gave this connection, "a.b.c.d:port"."""
        buf = _calls.buffer(_PEER_NAME_SIZE)
        self._check(self._lib.zv_register(self._handle(), int(role), _calls.text(hwaddr, "hwaddr"),
                                          _calls.text(address, "address"), buf, len(buf)))
        self.name = buf.value.decode("ascii")
        return self.name

    def send(self, code: int, target: str | None, payload: bytes | str = b"") -> None:
        """Send a frame: with `target`, one the gateway relays to that peer (it puts this
        connection's name in the target's place); with None, a frame for the gateway itself
        with `payload` as its whole text. The file commands have calls of their own.
        While frames already read wait for `receive`, the frame is queued and leaves with
        the next `receive` that reads the socket, the next request, `flush()` or `close()`;
        otherwise it leaves at once."""
        data = _calls.text(payload, "payload") if isinstance(payload, str) else bytes(payload)
        self._check(self._lib.zv_send(self._handle(), int(code), _calls.text(target, "target"),
                                      data, len(data)))

    def flush(self) -> None:
        """Write what `send` queued now (within the connection's time-out)."""
        self._check(self._lib.zv_flush(self._handle()))

    def receive(self, timeout: float | None = None) -> Frame | None:
        """The next frame, or None when none came within `timeout` seconds (0: only what
        is there; None: the connection's time-out). Frames that came while another call
        waited for its answer are kept for this one, in order."""
        f = _native.Frame()
        got = self._check(self._lib.zv_receive(self._handle(), _calls.ms(timeout),
                                               ctypes.byref(f)))
        if got == 0:
            return None
        payload = ctypes.string_at(f.payload, f.size) if f.size else b""
        sender = f.sender.decode("ascii", "backslashreplace") if f.sender else None
        return Frame(f.code, sender, payload)

    def __iter__(self) -> Iterator[Frame]:
        """Frames as they come, each waited for without end: for a loop that does nothing
        else. A selector on `fileno()` with `receive(0)` serves any other."""
        while True:
            frame = self.receive(_calls.FOREVER_MS / 1000)
            if frame is not None:
                yield frame

    def search(self, address: str) -> None:
        """Ask the gateway to announce itself to `address` (a device search). There is no
        answer: a device that hears it registers again, and observers are told (a Notice
        with match True)."""
        self._check(self._lib.zv_search(self._handle(), _calls.text(address, "address")))

    def put(self, local_path: str | os.PathLike, progress: ProgressFn | None = None) -> str:
        """Upload a local file; returns the name the gateway gave the new file.
        `progress(done, total)` is called after every chunk. Frames relayed meanwhile are
        kept for `receive`; none of them is taken for the gateway's answer."""
        buf = _calls.buffer(_FILE_NAME_SIZE)
        with _Progress(progress) as p:
            rc = self._lib.zv_put(self._handle(), _calls.text(local_path, "local path"), buf,
                                  len(buf), p.fn, None)
        if rc < 0:
            err = _calls.fail(self._lib, rc, self._lib.zv_last_error(self._h))
            err.remote_name = buf.value.decode("ascii", "backslashreplace") or None
            raise err
        return buf.value.decode("ascii")

    def get(self, remote_name: str, local_path: str | os.PathLike,
            progress: ProgressFn | None = None) -> None:
        """Download the gateway file `remote_name` (a plain name) into `local_path`, which
        is written whole or not at all. `progress(done, total)`: total is 0 while the
        size is not known."""
        with _Progress(progress) as p:
            rc = self._lib.zv_get(self._handle(), _calls.text(remote_name, "remote name"),
                                  _calls.text(local_path, "local path"), p.fn, None)
        self._check(rc)

    def delete(self, remote_name: str) -> None:
        """Delete the gateway file `remote_name` (a plain name)."""
        self._check(self._lib.zv_delete(self._handle(), _calls.text(remote_name, "remote name")))

    def offer(self, frame: Frame) -> Offer:
        """Read a file offer (a frame with code 202). Refused when the file's name is not
        plain (an absolute path, `..`, a control byte...), ProtocolError when the frame is
        no offer."""
        payload = ctypes.create_string_buffer(frame.payload, max(1, len(frame.payload)))
        f = _native.Frame(frame.code, _calls.text(frame.sender, "sender"),
                          ctypes.cast(payload, ctypes.c_void_p), len(frame.payload))
        file, label = _calls.buffer(_FILE_NAME_SIZE), _calls.buffer(_FILE_NAME_SIZE)
        rc = self._lib.zv_parse_offer(ctypes.byref(f), file, len(file), label, len(label))
        if rc < 0:
            what = {"ZV_ENAME": "an offered file name that is not plain",
                    "ZV_EPROTOCOL": "a frame that is no file offer"}
            name = (self._lib.zv_error_name(rc) or b"").decode()
            raise _calls.fail(self._lib, rc, what.get(name, name).encode())
        # The gateway's offer names the tool first; a frame with the tool split off into
        # `sender` is taken as well.
        tool = frame.sender or frame.payload.split(b" ", 1)[0].decode("ascii", "backslashreplace")
        return Offer(tool, file.value.decode("ascii"),
                     label.value.decode("utf-8", "backslashreplace"))

    def devices(self, timeout: float) -> Iterator[Notice]:
        """Register as an observer and yield what is heard about devices until `timeout`
        seconds pass without a notice: first one Notice per device present, then each
        arrival and departure. Other frames that come meanwhile are passed over."""
        self.register(ROLE_OBSERVER)
        while True:
            frame = self.receive(timeout)
            if frame is None:
                return
            # Only the gateway's notices: "NAME MATCH" and "NAME" (a relayed frame with
            # these codes has a sender and is passed over).
            if frame.sender is not None:
                continue
            words = frame.payload.decode("ascii", "backslashreplace").split(" ")
            if frame.code == CODE_NOTICE and len(words) == 2:
                yield Notice(words[0], True, words[1] == "1")
            elif frame.code == CODE_DEPARTURE and len(words) == 1:
                yield Notice(words[0], False)

    def fileno(self) -> int:
        """The connection's socket, for a selector or an event loop to wait on. Only wait
        on it; then call `receive(0)` until it gives None (it may hold frames already
        read, so do that before every wait; that also writes what `send` queued)."""
        return self._check(self._lib.zv_fileno(self._handle()))

    def __repr__(self) -> str:
        state = "closed" if self._h is None else (self.name or "not registered")
        return f"<zelvanor.Gateway {self.host}:{self.port} {printable(state)}>"


class _Progress:
    """A progress callback for the C library. An exception raised by the caller's function
    cannot cross the C call: it is kept and raised once the call returned."""

    def __init__(self, progress: ProgressFn | None):
        self.error: BaseException | None = None
        if progress is None:
            self.fn = ctypes.cast(None, _native.PROGRESS_FN)
            return

        def call(_user, done, total):
            if self.error is None:
                try:
                    progress(done, total)
                except BaseException as e:  # noqa: BLE001  (raised after the call)
                    self.error = e

        self.fn = _native.PROGRESS_FN(call)

    def __enter__(self) -> "_Progress":
        return self

    def __exit__(self, *exc) -> None:
        if self.error is not None and exc[0] is None:
            raise self.error


def connect(host: str = "127.0.0.1", port: int = DEFAULT_PORT, timeout: float = 5.0) -> Gateway:
    """Connect to the gateway at `host` (dotted IPv4 or a host name) and `port`. `timeout`
    (seconds, more than 0) bounds the connection and, later, every call that waits for an
    answer and is given no time-out of its own."""
    lib = _native.load()
    ms = _calls.ms(timeout)
    if ms <= 0:
        raise ValueError("the time-out of a connection is more than 0")
    handle = ctypes.c_void_p()
    words = _calls.buffer()
    rc = lib.zv_connect_error(_calls.text(host, "host"), int(port), ms, ctypes.byref(handle),
                              words, len(words))
    _calls.check_words(lib, rc, words)
    return Gateway(lib, handle, host, port, timeout)
