"""The soak's clients: one connection of one client slot (Session), and the state all
slots share (Stats, Directory). Used by scripts/soak."""

from __future__ import annotations

import random
import re
import socket
import struct
import threading
import time

from harness import frame_size
from harness.peers import abort_socket, read_some

# Codes the gateway handles itself or sends; relays use codes outside these.
OWN_CODES = {22, 23, 24, 25, 26, 174, 191, 192, 193, 194, 197, 198, 199, 202, 203, 205, 206, 999}
NOTICE_CODES = {26, 174}
LEAVE_WAIT = 8.0     # how long a leaving peer waits for relays still on their way to it
REPLY_WAIT = 10.0    # how long a client waits for the answer to one of its commands


# --------------------------------------------------------------------------- shared state


class Stats:
    """Counters shared by every thread."""

    def __init__(self):
        self.lock = threading.Lock()
        self.c = {k: 0 for k in (
            "sessions", "rogue_sessions", "turned_away", "relays_sent", "relays_delivered",
            "relays_lost", "relays_corrupted", "relays_unexpected", "relay_bytes",
            "files", "file_bytes", "file_errors", "notices", "searches", "registrations",
            "malformed_frames", "datagrams", "client_errors")}
        self.errors: list[str] = []

    def add(self, key: str, n: int = 1) -> None:
        with self.lock:
            self.c[key] += n

    def error(self, key: str, text: str, n: int = 1) -> None:
        with self.lock:
            self.c[key] += n
            if len(self.errors) < 40:
                self.errors.append(text)


class Directory:
    """The well-formed peers that may receive relays, and what is on its way to each."""

    def __init__(self):
        self.lock = threading.Lock()
        self.live: dict[str, "Session"] = {}
        self.seq = 0

    def join(self, s: "Session") -> None:
        with self.lock:
            self.live[s.name] = s

    def leave(self, s: "Session") -> None:
        with self.lock:
            self.live.pop(s.name, None)

    def pick_target(self, rng: random.Random, make_payload):
        """A live target and a fresh sequence number; the payload the target is to receive
        is registered as on its way before the target can leave (leaving takes this lock)."""
        with self.lock:
            if not self.live:
                return None, 0
            target = rng.choice(list(self.live.values()))
            self.seq += 1
            with target.lock:
                target.expected[self.seq] = make_payload(self.seq)
            return target, self.seq


# --------------------------------------------------------------------------- a client


class Closed(Exception):
    pass


class Session:
    """One connection of one slot: frames in and out, with everything that arrives
    unasked (relays, notices, partner reports) handled wherever the session waits."""

    def __init__(self, run, slot: int, sock: socket.socket):
        self.run = run
        self.slot = slot
        self.sock = sock
        self.sock.setblocking(False)
        self.buf = bytearray()
        self.name = ""
        self.lock = threading.Lock()       # guards expected
        self.expected: dict[int, bytes] = {}  # relay seq -> exact payload on arrival
        self.eof = False
        self.rogue = False  # a rogue session ignores whatever comes back

    # -- bytes

    def send(self, data: bytes) -> None:
        view = memoryview(data)
        deadline = time.monotonic() + REPLY_WAIT
        while view:
            try:
                n = self.sock.send(view)
                view = view[n:]
            except BlockingIOError:
                if time.monotonic() > deadline:
                    raise Closed("send stalled")
                self.pump(0.05)
            except OSError as e:
                raise Closed(f"send: {e}")

    def _read(self, timeout: float) -> bool:
        """Whether bytes arrived within `timeout`; an error ends the session as a close."""
        chunk = None if self.eof else read_some(self.sock, timeout, OSError)
        self.eof = self.eof or chunk == b""
        if chunk:
            self.buf += chunk
        return bool(chunk)

    def _next_frame(self):
        n = frame_size(self.buf)
        if n is None:
            return None
        code = struct.unpack(">H", self.buf[2:4])[0]
        payload = bytes(self.buf[4:n])
        del self.buf[:n]
        return code, payload

    # -- frames

    def pump(self, duration: float, want=None):
        """Handle what arrives for `duration`. With `want(code, payload)`, return the first
        frame it accepts (others are handled as unasked), or None at the time-out."""
        deadline = time.monotonic() + duration
        while True:
            f = self._next_frame()
            while f is not None:
                code, payload = f
                if want is not None and want(code, payload):
                    return f
                self.unasked(code, payload)
                f = self._next_frame()
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            if not self._read(min(left, 0.2)):
                if self.eof:
                    raise Closed("closed by the gateway")

    def unasked(self, code: int, payload: bytes) -> None:
        st = self.run.stats
        if self.rogue:
            return
        if code in NOTICE_CODES:
            st.add("notices")
            return
        if code in OWN_CODES:
            # A partner's report or notice (199 direction 1, 202) is fine; anything else
            # unasked from the gateway is a fault of the exchange.
            if code in (199, 202):
                return
            st.error("client_errors", f"{self.name}: unasked frame {code} {payload[:80]!r}")
            return
        m = re.match(rb"(\S+) R(\d+):", payload)
        if m is None:
            st.add("relays_unexpected")
            return
        seq = int(m.group(2))
        with self.lock:
            want = self.expected.pop(seq, None)
        if want is None:
            st.add("relays_unexpected")
        elif want != payload:
            st.error("relays_corrupted", f"relay {seq} to {self.name} arrived changed: "
                                         f"{payload[:60]!r} vs {want[:60]!r}")
        else:
            st.add("relays_delivered")

    def expect(self, code: int, payload: bytes, what: str) -> None:
        got = self.pump(REPLY_WAIT, lambda c, p: c == code and p == payload or c in (code, 999)
                        and not (code == 199 and p.endswith(b" 1")))
        if got is None:
            raise AssertionError(f"{what}: no {code} {payload[:60]!r}")
        if got != (code, payload):
            raise AssertionError(f"{what}: got {got[0]} {got[1][:80]!r}, "
                                 f"wanted {code} {payload[:80]!r}")

    def close(self, reset: bool) -> None:
        if reset:
            abort_socket(self.sock)
            return
        try:
            self.sock.close()
        except OSError:
            pass
