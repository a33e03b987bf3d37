"""What a peer's input becomes when much of it arrives at once: frames for several peers in
one segment, and requests that arrive together with the sender's close."""

import os
import signal

from harness import DEV1, GATEWAY, run, wait_until


def register(topo, port, role=b"0"):
    name = b"10.1.2.9:%d" % port
    return topo.registered((DEV1, port), role, b"\x00" + bytes([len(name)]) + b"\x00\x18" + name)


def test_frames_for_two_peers_in_one_segment_reach_each_in_order(topo, gateway):
    """A -> B, A -> C, A -> B in one segment: output for two peers is gathered over the pass
    and written per peer, and each peer still gets exactly its frames, in the order sent."""
    a, b, c = register(topo, 41001), register(topo, 41002), register(topo, 41003)
    a.send_raw(b"\x00\x14\x01\x2c" b"10.1.2.9:41002 first"
               b"\x00\x14\x01\x2d" b"10.1.2.9:41003 other"
               b"\x00\x15\x01\x2e" b"10.1.2.9:41002 second")
    assert b.recv_frames(2) == [b"\x00\x14\x01\x2c" b"10.1.2.9:41001 first",
                                b"\x00\x15\x01\x2e" b"10.1.2.9:41001 second"]
    assert c.recv_frame() == b"\x00\x14\x01\x2d" b"10.1.2.9:41001 other"
    b.assert_quiet()
    c.assert_quiet()


def test_a_close_behind_thirty_requests_loses_none_of_them(topo, gateway):
    """30 relays of 100 bytes each and the close all wait in the socket while the gateway
    is stopped: whatever the wait reports first and however the reads fall, every one of
    the 30 frames is relayed, in order, before the connection goes. Run 20 times, since
    which way the gateway meets the close has varied from one run to the next."""
    b = register(topo, 41012)
    for round_ in range(20):
        port = 41100 + round_
        a = register(topo, port)
        # 4 header bytes + "10.1.2.9:41012 " (15) + 81 bytes of text = 100 bytes a frame.
        frames = [b"\x00\x60\x01\x2c" b"10.1.2.9:41012 " + b"%02d" % i + b"x" * 79
                  for i in range(30)]
        assert all(len(f) == 100 for f in frames)
        os.kill(gateway.pid, signal.SIGSTOP)
        try:
            a.send_raw(b"".join(frames))
            a.close()

            # Everything, the close included, is in the gateway's socket before it goes
            # on: the connection waits for the gateway's close with all 3000 bytes unread
            # (the kernel counts the close as one more byte).
            def all_arrived() -> bool:
                out = run("ip", "netns", "exec", topo.ns(GATEWAY), "ss", "-Htn", "state",
                          "close-wait", "dst", "10.1.2.9:%d" % port).stdout.split()
                return bool(out) and int(out[0]) >= 3000
            wait_until("the requests and the close in the gateway's socket", all_arrived, 5)
        finally:
            os.kill(gateway.pid, signal.SIGCONT)
        got = b.recv_frames(30)
        sender = b"10.1.2.9:%d " % port
        assert got == [b"\x00\x60\x01\x2c" + sender + f[19:] for f in frames], round_
        b.assert_quiet()
