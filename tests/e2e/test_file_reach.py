"""What a write may allocate and where a confined name may lead: a write far past a file's
end is charged with the gap it leaves, and a name in the working directory that is a mount
point is refused to every peer but the gateway's own user."""

import os

import pytest

from harness import DEV1, GATEWAY
from test_file_security import (CANNOT_OPEN, WRITE_ERROR, assert_alive, hdr, is_wine,
                                start_wrapped)

MiB = 1024 * 1024


def test_a_write_far_past_the_end_is_refused_for_the_gap_it_leaves(topo, launcher):
    """A 20 MiB tmpfs keeps 16 MiB back. Three bytes 2 MiB past the end fit in what is left;
    three bytes 8 MiB past it would leave a gap that, on a file system without sparse files,
    eats into the reserve: refused, though this one would have kept the gap sparse."""
    gw = start_wrapped(topo, launcher,
                       prologue='mount -t tmpfs -o size=20m,nr_inodes=200,mode=0755 zvgap "$2"')
    try:
        a = topo.tcp_client(source=(DEV1, 40201))
        a.send(191, b"x a b 0")
        assert a.recv_frame() == hdr(193, b'x "a" "b" 1 0 0 0 1024')
        a.send(194, b'x "a" "b" 1 0 0 0 %d 3 abc' % (8 * MiB))
        assert a.recv_frame() == WRITE_ERROR
        served = f"/proc/{gw.pid}/root{gw.workdir}/1"
        assert os.stat(served).st_size == 0
        a.send(194, b'x "a" "b" 1 0 0 1 %d 3 abc' % (2 * MiB))
        assert a.recv_frames(2) == [hdr(199, b'x "a" "b" 0 0 1 %d 3 0' % (2 * MiB)),
                                    hdr(192, b'x "a" "b" 1 0')]
        assert os.stat(served).st_size == 2 * MiB + 3
        # The file's end moved: what counts now is the gap from there.
        a.send(194, b'x "a" "b" 1 0 0 1 %d 3 abc' % (4 * MiB))
        assert a.recv_frames(2)[1] == hdr(192, b'x "a" "b" 1 0')
        a.send(194, b'x "a" "b" 1 0 0 1 %d 3 abc' % (9 * MiB))
        assert a.recv_frame() == WRITE_ERROR
        assert os.stat(served).st_size == 4 * MiB + 3
        # At the edge, where the one block counted on top decides: gap, bytes and block use
        # up exactly the room above the reserve, and one byte further is refused.
        space = os.statvfs(served)
        room = space.f_bavail * space.f_frsize - 16 * MiB
        edge = 4 * MiB + 3 + room - os.stat(served).st_blksize - 3
        a.send(194, b'x "a" "b" 1 0 0 1 %d 3 abc' % (edge + 1))
        assert a.recv_frame() == WRITE_ERROR
        a.send(194, b'x "a" "b" 1 0 0 1 %d 3 abc' % edge)
        assert a.recv_frames(2)[1] == hdr(192, b'x "a" "b" 1 0')
        assert os.stat(served).st_size == edge + 3
        assert_alive(topo, 40202)
    finally:
        gw.stop()
        report = gw.sanitizer_report()
        assert report is None, report[-4000:]


def test_under_wine_a_write_past_all_the_free_space_is_refused(topo, gateway, launcher):
    """NTFS without the sparse flag fills the gap with zeros. Wine writes to a Linux file
    system that keeps it sparse, so what shows here is the charge, not the filling."""
    if not is_wine(launcher):
        pytest.skip("the Windows build's reserve, under Wine (native: the tmpfs test above)")
    (gateway.workdir / "f").write_bytes(b"")
    space = os.statvfs(gateway.workdir)
    far = space.f_bavail * space.f_frsize + 64 * MiB
    a = topo.tcp_client(source=(DEV1, 40211))
    a.send(194, b'x "a" "b" f 0 0 1 %d 3 abc' % far)
    assert a.recv_frame() == WRITE_ERROR
    assert (gateway.workdir / "f").stat().st_size == 0
    a.send(194, b'x "a" "b" f 0 0 1 %d 3 abc' % MiB)
    assert a.recv_frames(2)[1] == hdr(192, b'x "a" "b" f 0')
    assert (gateway.workdir / "f").stat().st_size == MiB + 3
    assert_alive(topo, 40212)


def test_a_mount_point_in_the_working_directory_is_refused_to_confined_peers(topo, launcher,
                                                                             tmp_path):
    """A file of elsewhere mounted over a name in the working directory has one link and is
    a plain file: only the mount itself says it is not the directory's own. A remote peer
    can neither read nor overwrite it; the gateway's own user still reads it."""
    (tmp_path / "secret").write_bytes(b"secret")
    gw = start_wrapped(topo, launcher,
                       prologue=f': > "$2/mounted" && mount --bind "{tmp_path}/secret" '
                                '"$2/mounted"')
    try:
        r = topo.tcp_client(source=(DEV1, 40221))
        r.send(193, b'x "a" "b" mounted 0 0 0 1024')
        assert r.drain(0.3) == b""
        r.send(194, b'x "a" "b" mounted 0 0 1 0 3 new')
        assert r.recv_frame() == CANNOT_OPEN
        assert (tmp_path / "secret").read_bytes() == b"secret"
        lo = topo.tcp_client(GATEWAY, "127.0.0.1")
        lo.send(193, b'x "a" "b" mounted 0 0 0 1024')
        assert lo.recv_frame() == hdr(194, b'x "a" "b" mounted 0 0 1 0 6 secret')
        assert_alive(topo, 40222)
    finally:
        gw.stop()
        report = gw.sanitizer_report()
        assert report is None, report[-4000:]
