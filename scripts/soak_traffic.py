"""What the soak's client slots and its datagram stream do: well-formed sessions (relays,
files, searches, re-registration), rogue ones (malformed input) and malformed datagrams.
A mixin of the soak's run (scripts/soak), whose state it uses: topo, args, stats,
directory, endpoints, stop."""

from __future__ import annotations

import random
import re
import socket
import time

from harness import DEV1, DEV2, DEVICE, GATEWAY_PORT, GW1, GW2, frame
from soak_session import LEAVE_WAIT, REPLY_WAIT, Closed, Session

ROGUE_SHARE = 0.15


class Traffic:
    """The client slots (`slot_loop`, one thread each) and the datagram stream
    (`datagram_loop`)."""

    # -- client slots

    def connect(self, slot: int) -> Session | None:
        host = random.choice((GW1, GW2))
        sock = self.topo.socket(DEVICE)
        sock.settimeout(3)
        try:
            sock.connect((host, GATEWAY_PORT))
        except OSError:
            sock.close()
            return None
        return Session(self, slot, sock)

    def register(self, s: Session, text: bytes) -> bool:
        s.send(frame(25, text))
        got = s.pump(REPLY_WAIT, lambda c, p: c == 24)
        if got is None:
            raise AssertionError("no answer to the registration")
        self.stats.add("registrations")
        s.name = got[1].decode()
        return True

    def slot_loop(self, slot: int) -> None:
        rng = random.Random(self.args.seed * 1000 + slot)
        while not self.stop.is_set():
            rogue = rng.random() < ROGUE_SHARE
            s = self.connect(slot)
            if s is None:
                self.stats.add("turned_away")
                time.sleep(0.2)
                continue
            try:
                if rogue:
                    s.rogue = True
                    self.stats.add("rogue_sessions")
                    self.rogue_session(s, rng)
                else:
                    self.good_session(s, rng, slot)
            except Closed as e:
                if rogue:
                    pass  # rogues may be closed: evicted by another rogue's address
                elif s.name == "":
                    # Closed before it was registered: the table was full for a moment.
                    self.stats.add("turned_away")
                else:
                    self.stats.error("client_errors", f"slot {slot} {s.name}: {e}")
            except AssertionError as e:
                self.stats.error("client_errors", f"slot {slot} {s.name}: {e}")
            finally:
                self.directory.leave(s)
                self.settle(s)
                s.close(reset=rng.random() < 0.3)
            time.sleep(rng.uniform(0.05, 0.5))

    def settle(self, s: Session) -> None:
        """Wait for the relays still on their way to a leaving peer; count the rest lost."""
        deadline = time.monotonic() + LEAVE_WAIT
        while time.monotonic() < deadline:
            with s.lock:
                if not s.expected:
                    return
            try:
                s.pump(0.1)
            except Closed:
                break
        with s.lock:
            lost = list(s.expected)
            s.expected.clear()
        if lost:
            self.stats.error("relays_lost", f"{len(lost)} relays to {s.name} never arrived "
                                            f"(first: {lost[:3]})", len(lost))

    def good_session(self, s: Session, rng: random.Random, slot: int) -> None:
        role = rng.choice((0, 2, 2, 3, 3, 5))
        hw = f"02:5a:00:00:{(slot >> 8) & 0xff:02x}:{slot & 0xff:02x}"
        self.register(s, f"{role} 0 {hw} 10.1.2.{slot}".encode())
        self.stats.add("sessions")
        self.directory.join(s)
        try:
            self.good_actions(s, rng)
        finally:
            self.directory.leave(s)
        # The gateway drops what a client sent in the read that also sees its close, so a
        # leaving client makes sure everything it sent was taken: frames run in order, and
        # the answer to this registration comes after all of them.
        s.send(frame(25, str(role).encode() if role < 10 else b"0"))
        if s.pump(REPLY_WAIT, lambda c, p: c == 24) is None:
            raise AssertionError("no answer to the last registration")

    def good_actions(self, s: Session, rng: random.Random) -> None:
        end = time.monotonic() + rng.uniform(1.0, 15.0)
        while time.monotonic() < end and not self.stop.is_set():
            r = rng.random()
            if r < 0.70:
                self.relay(s, rng)
            elif r < 0.80:
                self.transfer_file(s, rng)
            elif r < 0.90:
                s.send(frame(25, str(rng.choice((0, 2, 3))).encode()))
                s.pump(REPLY_WAIT, lambda c, p: c == 24)
                self.stats.add("registrations")
            else:
                s.send(frame(22, rng.choice((DEV1, DEV2, "10.1.2.77")).encode()))
                self.stats.add("searches")
            s.pump(rng.uniform(0.02, 0.3))

    def relay(self, s: Session, rng: random.Random) -> None:
        size = rng.choice((0, 1, 10, 100, 500, 1500, rng.randint(0, 2000)))
        body = rng.randbytes(size)
        rests = {}

        def payload(seq: int) -> bytes:
            rests[seq] = f"R{seq}:".encode() + body
            return s.name.encode() + b" " + rests[seq]

        target, seq = self.directory.pick_target(rng, payload)
        if target is None:
            return
        code = rng.randint(300, 65535)
        if code == 999:
            code = 1000
        sep = rng.choice((b" ", b"\t", b"  \t "))
        try:
            s.send(frame(code, target.name.encode() + sep + rests[seq]))
        except Closed:
            with target.lock:
                target.expected.pop(seq, None)
            raise
        self.stats.add("relays_sent")
        self.stats.add("relay_bytes", len(rests[seq]))

    def transfer_file(self, s: Session, rng: random.Random) -> None:
        with self.directory.lock:
            others = [n for n in self.directory.live if n != s.name]
        partner = rng.choice(others) if others and rng.random() < 0.5 else s.name
        p = partner.encode()
        s.send(frame(191, p + b' "a b" c 0'))
        got = s.pump(REPLY_WAIT, lambda c, pl: c in (193, 999))
        if got is None or got[0] != 193:
            raise AssertionError(f"create: {got!r}")
        m = re.fullmatch(re.escape(p) + rb' "a b" "c" (\d+) 0 0 0 1024', got[1])
        if m is None:
            raise AssertionError(f"create answer {got[1]!r}")
        name = m.group(1)
        data = rng.randbytes(rng.choice((0, 1, 1023, 1024, 1025, 2500, rng.randint(0, 5000))))
        head = p + b' "a b" "c" ' + name + b" 0 0 "
        offset = 0
        while True:
            chunk = data[offset:offset + 1024]
            last = 1 if offset + len(chunk) >= len(data) else 0
            s.send(frame(194, head + f"{last} {offset} {len(chunk)} ".encode() + chunk))
            s.expect(199, p + f' "a b" "c" 0 0 {last} {offset} {len(chunk)} 0'.encode(), "write report")
            if last:
                s.expect(192, p + b' "a b" "c" ' + name + b" 0", "last chunk written")
                break
            offset += len(chunk)
            s.expect(193, head + f"{offset} 1024".encode(), "next chunk request")
        back = b""
        offset = 0
        while True:
            s.send(frame(193, head + f"{offset} 1024".encode()))
            got = s.pump(REPLY_WAIT, lambda c, pl: c in (194, 999))
            if got is None or got[0] != 194:
                raise AssertionError(f"read at {offset}: {got!r}")
            m = re.match(re.escape(head) + rb"([01]) (\d+) (\d+) ", got[1])
            if m is None or int(m.group(2)) != offset:
                raise AssertionError(f"chunk at {offset}: {got[1][:80]!r}")
            n = int(m.group(3))
            piece = got[1][m.end():]
            if len(piece) != n:
                raise AssertionError(f"chunk at {offset} carries {len(piece)} bytes, says {n}")
            back += piece
            offset += n
            if m.group(1) == b"1":
                break
        if back != data:
            self.stats.error("file_errors", f"file {name!r} read back differs "
                                            f"({len(back)} vs {len(data)} bytes)")
        s.send(frame(197, b"x " + name))
        s.expect(198, b"x OK", "delete")
        self.stats.add("files")
        self.stats.add("file_bytes", len(data))

    def rogue_session(self, s: Session, rng: random.Random) -> None:
        end = time.monotonic() + rng.uniform(0.2, 3.0)
        if rng.random() < 0.5:
            s.send(frame(25, rng.choice((b"2", b"3 0 02:bb:00:00:00:01", b"2 0 00:00:00:00:00:00 x",
                                         b"3 0 02:bb", b"2 0 02:bb:00:00:00:02 " + b"9" * 60))))
        while time.monotonic() < end and not self.stop.is_set():
            s.send(self.malformed(rng))
            self.stats.add("malformed_frames")
            s.pump(rng.uniform(0.01, 0.2))
        if rng.random() < 0.3:
            # Leaves in the middle of a frame (a header, or a header and part of a payload).
            s.send(rng.choice((b"\x07\xd0\x01\x2c" + b"unfinished", b"\x00", b"\x00\x10\x01")))

    def malformed(self, rng: random.Random) -> bytes:
        with self.directory.lock:
            names = list(self.directory.live)
        victim = (rng.choice(names) if names else "10.1.2.9:1").encode()
        stall = not self.args.no_stalling_input
        kind = rng.randrange(11 + stall)
        if kind == 0:
            garbage = rng.randbytes(rng.randint(1, 3000 if stall else 2044))
            return garbage if stall else frame(rng.randint(0, 65535), garbage)
        if kind == 1:
            if stall:  # announces more than a frame can hold: the input stalls for good
                return b"\xff\xff\x00\x01" + rng.randbytes(rng.randint(0, 2100))
            return frame(rng.randint(300, 65535), b"\0\0\0" + rng.randbytes(20))
        if kind == 2:
            # A full 2044-byte payload: relayed whole when the sender's name is not longer
            # than the target's, dropped whole when it is.
            return frame(rng.randint(300, 65535), victim + b" " + b"X" * (2043 - len(victim)))
        if kind == 3:
            return frame(25, rng.choice((b"", b"x", b"-1", b"99999999999", b"2 0 02:bb:0",
                                         b"2 0 00:00:00:00:00:00", b"3 0 0g:00:00:00:00:00")))
        if kind == 4:
            return frame(22, rng.choice((b"", b"1", b"x" * 30, b"999.1.2.3", b"10.1.2.9.1.1.1.1.1.1.1")))
        if kind == 5:
            return frame(194, victim + b' "a" "b" zv-none 0 0 0 0 -5 ' + rng.randbytes(10))
        if kind == 6:
            return frame(194, b'p "a" "b" ../zv-soak-none 0 0 1 99999999999 3 abc')
        if kind == 7:
            return frame(193, rng.choice((b'p "a" "b" /zv-soak-none 0 0 0 1024',
                                          b'p "a" "b" x 0 1 0 1024', b'p "a "b" 1 0 0 0 10',
                                          b'p "a" "b" zv-none 0 0 -1 1024')))
        if kind == 8:
            return frame(rng.choice((197, 205)), rng.choice((b"p ../zv-soak-none", b"p /zv-soak-none",
                                                             b"p ..", b"p", b'"p')))
        if kind == 9:
            return frame(rng.choice((191, 202)), rng.choice((b"p a b", b'p "a', b"")))
        if kind == 10:
            return frame(rng.randint(0, 65535), b"10.9.9.9:1 nobody")  # no such peer
        return frame(rng.randint(300, 65535), b"")[:rng.randint(1, 3)]  # a partial header

    # -- datagrams

    def datagram_loop(self) -> None:
        rng = random.Random(self.args.seed * 7 + 1)
        sock = self.topo.socket(DEVICE, socket.SOCK_DGRAM)
        try:
            while not self.stop.wait(0.02):
                kind = rng.randrange(8)
                if kind == 0:
                    data = rng.randbytes(rng.randint(0, 600))
                    if self.args.no_stalling_input:
                        data = frame(rng.randint(0, 65535), data)
                elif kind == 1:
                    data = frame(22, rng.choice((DEV1, DEV2, "10.1.2.77", "", "x" * 25)).encode())
                elif kind == 2:
                    data = frame(25, b"2 0 02:00:00:12:34:56 10.1.2.9")
                elif kind == 3:
                    data = frame(rng.randint(300, 65535), b"10.1.2.9:40000 hello")
                elif kind == 4:
                    data = frame(191, b"p a b 0") + frame(197, b"p 1")
                elif kind == 5:
                    data = rng.randbytes(rng.randint(2049, 4000))  # larger than the buffer
                elif kind == 6:
                    data = frame(23, b"10.1.2.9") * rng.randint(1, 20)
                elif not self.args.no_stalling_input:
                    # Unfinished: the frames of later datagrams are read out of step, and
                    # sooner or later a "length" above what a buffer holds stalls the endpoint.
                    data = frame(22, DEV1.encode())[:rng.randint(1, 6)]
                else:
                    data = frame(22, DEV1.encode())
                try:
                    sock.sendto(data, rng.choice(self.endpoints))
                    self.stats.add("datagrams")
                except OSError:
                    pass
        finally:
            sock.close()
