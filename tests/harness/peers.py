"""The peers a test plays: a TCP client of the gateway and a UDP socket, both made inside
a namespace (see Topology.tcp_client and Topology.udp_socket). Every read is bounded."""

from __future__ import annotations

import contextlib
import dataclasses
import select
import socket
import struct
import time

from .frames import ConnectionClosed, FrameTimeout, frame, frame_size

_IP_PKTINFO = 8  # Linux value; the socket module does not export it
BARRIER_CODE = 0xFFFE  # no command of the gateway's: relayed


def abort_socket(sock: socket.socket) -> None:
    """Close with a reset (SO_LINGER 0) instead of an orderly FIN."""
    with contextlib.suppress(OSError):
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    with contextlib.suppress(OSError):
        sock.close()


def read_some(sock: socket.socket, timeout: float, closing=ConnectionResetError) -> bytes | None:
    """What arrives within `timeout` (None when nothing did); b"" once the peer has closed,
    which an error of the kinds in `closing` counts as."""
    ready, _, _ = select.select([sock], [], [], max(0.0, timeout))
    if not ready:
        return None
    try:
        return sock.recv(65536)
    except BlockingIOError:
        return None
    except closing:
        return b""


class Client:
    """A TCP connection to the gateway with frame-level helpers. All reads are bounded."""

    def __init__(self, sock: socket.socket):
        self.sock = sock
        self._buf = b""
        self.eof = False

    @property
    def name(self) -> str:
        """The client's own "address:port", which is the peer name the gateway gives it."""
        host, port = self.sock.getsockname()[:2]
        return f"{host}:{port}"

    def send(self, code: int, payload: bytes = b"", timeout: float = 3.0) -> None:
        self.send_raw(frame(code, payload), timeout)

    def send_raw(self, data: bytes, timeout: float = 3.0) -> None:
        """Send every byte within the time-out (a gateway that stops reading fails the
        test instead of hanging it)."""
        previous = self.sock.gettimeout()
        self.sock.settimeout(timeout)
        try:
            self.sock.sendall(data)
        except socket.timeout:
            raise FrameTimeout(f"could not send {len(data)} bytes within {timeout}s", b"") from None
        finally:
            self.sock.settimeout(previous)

    def _fill(self, deadline: float) -> bool:
        """Read what is there before the deadline; False on time-out or EOF."""
        if self.eof:
            return False
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        chunk = read_some(self.sock, left)
        if chunk is None:
            return False
        if not chunk:
            self.eof = True
            return False
        self._buf += chunk
        return True

    def recv_exact(self, n: int, timeout: float = 3.0) -> bytes:
        deadline = time.monotonic() + timeout
        while len(self._buf) < n:
            if not self._fill(deadline):
                got, self._buf = self._buf, b""
                if self.eof:
                    raise ConnectionClosed(f"closed while waiting for {n} bytes", got)
                raise FrameTimeout(f"no {n} bytes within {timeout}s", got)
        out, self._buf = self._buf[:n], self._buf[n:]
        return out

    def recv_frame(self, timeout: float = 3.0) -> bytes:
        """One whole frame, header included, exactly as it came off the wire."""
        deadline = time.monotonic() + timeout
        while True:
            n = frame_size(self._buf)
            if n is not None:
                out, self._buf = self._buf[:n], self._buf[n:]
                return out
            if not self._fill(deadline):
                got, self._buf = self._buf, b""
                if self.eof:
                    raise ConnectionClosed("closed while waiting for a frame", got)
                raise FrameTimeout(f"no whole frame within {timeout}s", got)

    def recv_frames(self, count: int, timeout: float = 3.0) -> list[bytes]:
        deadline = time.monotonic() + timeout
        return [self.recv_frame(max(0.0, deadline - time.monotonic())) for _ in range(count)]

    def drain(self, duration: float = 0.3) -> bytes:
        """Every byte that arrives within `duration` (ends early at EOF). Tests use
        `assert c.drain() == b""` to show that nothing was sent."""
        deadline = time.monotonic() + duration
        while self._fill(deadline):
            pass
        got, self._buf = self._buf, b""
        return got

    def assert_quiet(self, via: "Client | None" = None, timeout: float = 3.0) -> None:
        """Nothing arrived for this client, and nothing is on its way because of what the
        gateway took in before: `via` (the client itself by default) relays a frame to
        this client, and that frame must be the next to arrive. The gateway handles each
        peer's frames in order and writes each peer's output in order, so whatever the
        frames sent earlier by `via` cause for this client comes first."""
        sender = via if via is not None else self
        sender.send(BARRIER_CODE, self.name.encode() + b" barrier", timeout)
        got = self.recv_frame(timeout)
        expected = frame(BARRIER_CODE, sender.name.encode() + b" barrier")
        assert got == expected, f"arrived before the barrier: {got!r}"

    def wait_closed(self, timeout: float = 3.0) -> bool:
        """True once the gateway has closed the connection (FIN or RST) within the
        time-out; bytes that arrive meanwhile are discarded."""
        deadline = time.monotonic() + timeout
        while not self.eof and self._fill(deadline):
            self._buf = b""
        return self.eof

    def close(self) -> None:
        with contextlib.suppress(OSError):
            self.sock.close()

    def abort(self) -> None:
        """Close with a reset (SO_LINGER 0) instead of an orderly FIN."""
        abort_socket(self.sock)

    cleanup = close


@dataclasses.dataclass(frozen=True)
class Datagram:
    data: bytes
    src: tuple  # (address, port) of the sender
    dst: str  # destination address of the IP header: shows broadcast vs unicast


class UdpSocket:
    """A UDP socket inside one namespace that reports each datagram's destination."""

    def __init__(self, sock: socket.socket):
        self.sock = sock
        self.sock.setsockopt(socket.IPPROTO_IP, _IP_PKTINFO, 1)

    @property
    def address(self) -> tuple:
        return self.sock.getsockname()

    def send_to(self, data: bytes, addr: tuple) -> None:
        self.sock.sendto(data, addr)

    def recv(self, timeout: float = 3.0) -> Datagram | None:
        """The next datagram, or None when none arrives within the time-out."""
        ready, _, _ = select.select([self.sock], [], [], max(0.0, timeout))
        if not ready:
            return None
        data, anc, _flags, src = self.sock.recvmsg(65536, socket.CMSG_SPACE(12))
        dst = "?"
        for level, kind, value in anc:
            if level == socket.IPPROTO_IP and kind == _IP_PKTINFO and len(value) >= 12:
                dst = socket.inet_ntoa(value[8:12])
        return Datagram(data, src, dst)

    def collect(self, duration: float, until=None) -> list[Datagram]:
        """Datagrams that arrive within `duration`; stops early once `until(list)` is
        true."""
        deadline = time.monotonic() + duration
        got: list[Datagram] = []
        while True:
            d = self.recv(deadline - time.monotonic())
            if d is None:
                return got
            got.append(d)
            if until is not None and until(got):
                return got

    def close(self) -> None:
        with contextlib.suppress(OSError):
            self.sock.close()

    cleanup = close
