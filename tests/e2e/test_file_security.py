"""The file service as an attacker tries it: links in the working directory, counter names
that are links, a loopback peer of another user, the kernel's pseudo-files, a flood that
would fill the disk, a restart over earlier uploads, a file size limit. Each attack ends
with the gateway still answering a registration."""

import os
import signal
import subprocess
import sys

import pytest

from harness import DEV1, GATEWAY, WineLauncher, wait_until, wrapped

OTHER_UID = 1501
CANNOT_OPEN = b'\x00\x1a\x03\xe7' b'x 194 "Cannnot open file."'
WRITE_ERROR = b'\x00\x19\x03\xe7' b'x 194 "Write file error."'


def hdr(code, text):
    return len(text).to_bytes(2, "big") + code.to_bytes(2, "big") + text


def assert_alive(topo, port):
    """A fresh remote peer is still registered and answered."""
    c = topo.tcp_client(source=(DEV1, port))
    c.send(25, b"0")
    assert c.recv_frame() == hdr(24, b"10.1.2.9:%d" % port)


def is_wine(launcher):
    return isinstance(launcher, WineLauncher)


@pytest.fixture
def outside(tmp_path):
    (tmp_path / "secret").write_bytes(b"secret")
    (tmp_path / "victim").write_bytes(b"victim")
    return tmp_path


def test_links_in_the_working_directory_lead_nowhere_for_remote_peers(topo, gateway, launcher,
                                                                       outside):
    work = gateway.workdir
    os.link(outside / "victim", work / "hard")
    names = [b"hard"]
    if not is_wine(launcher):  # Wine shows a Unix symbolic link to Windows as the file itself
        os.symlink(outside / "secret", work / "link_out")
        os.symlink(outside / "victim", work / "link_victim")
        names += [b"link_out", b"link_victim"]
    (work / "plain").write_bytes(b"plain")
    r = topo.tcp_client(source=(DEV1, 40101))
    for name in names:
        r.send(193, b'x "a" "b" ' + name + b" 0 0 0 1024")
        r.send(193, b"x " + name + b' "b" plain 0 1 0 1024')  # name A through the selector
        assert r.drain(0.2) == b"", name
        r.send(194, b'x "a" "b" ' + name + b" 0 0 1 0 3 new")
        assert r.recv_frame() == CANNOT_OPEN, name
    assert (outside / "secret").read_bytes() == b"secret"
    assert (outside / "victim").read_bytes() == b"victim"
    # A plain file is still served, and deleting a link removes the link only.
    r.send(193, b'x "a" "b" plain 0 0 0 1024')
    assert r.recv_frame() == hdr(194, b'x "a" "b" plain 0 0 1 0 5 plain')
    for name in names:
        r.send(197, b"x " + name)
        assert r.recv_frame() == b"\x00\x04\x00\xc6" b"x OK", name
    assert (outside / "secret").read_bytes() == b"secret"
    assert (outside / "victim").read_bytes() == b"victim"
    assert_alive(topo, 40102)


def test_counter_names_in_use_are_stepped_over_and_kept(topo, gateway, launcher, outside):
    """After a restart the counter starts at 1 again: uploads of the earlier run, and links
    planted under the next names, are left alone and the next free name is used."""
    work = gateway.workdir
    (work / "1").write_bytes(b"upload of an earlier run")
    (work / "2").write_bytes(b"another one")
    links = {}
    if not is_wine(launcher):
        links = {"3": outside / "victim", "4": outside / "made-through-link"}  # 4 dangles
        for name, target in links.items():
            os.symlink(target, work / name)
    free = str(len(links) + 3).encode()
    r = topo.tcp_client(source=(DEV1, 40111))
    r.send(191, b"x a b 0")
    assert r.recv_frame() == hdr(193, b'x "a" "b" ' + free + b" 0 0 0 1024")
    r.send(202, b"x a b e")
    nxt = str(len(links) + 4).encode()
    assert r.recv_frame() == hdr(193, b'10.1.2.9:40111 x "a" "b" ' + nxt + b" 2 0 0 1024")
    assert (work / "1").read_bytes() == b"upload of an earlier run"
    assert (work / "2").read_bytes() == b"another one"
    assert (outside / "victim").read_bytes() == b"victim"
    assert not (outside / "made-through-link").exists()
    assert all((work / name).is_symlink() for name in links)
    assert (work / free.decode()).read_bytes() == b""
    assert_alive(topo, 40112)


# A loopback client run as another user: it sends the given frames and prints, in hex,
# what came back within a second of silence.
_OTHER_USER_CLIENT = r"""
import socket, sys
s = socket.create_connection(("127.0.0.1", 52554), timeout=3)
for hexed in sys.argv[1:]:
    s.sendall(bytes.fromhex(hexed))
s.settimeout(1.0)
got = b""
try:
    while True:
        part = s.recv(65536)
        if not part:
            break
        got += part
except socket.timeout:
    pass
print(got.hex())
"""


def run_as_other_user(topo, *frames):
    argv = topo.command(GATEWAY, "setpriv", f"--reuid={OTHER_UID}", f"--regid={OTHER_UID}",
                        "--clear-groups", sys.executable, "-c", _OTHER_USER_CLIENT,
                        *(f.hex() for f in frames))
    done = subprocess.run(argv, capture_output=True, text=True, timeout=20, cwd="/")
    assert done.returncode == 0, done.stderr
    return bytes.fromhex(done.stdout.strip())


def test_only_the_gateways_own_user_may_leave_the_working_directory(topo, gateway, launcher,
                                                                    outside):
    if is_wine(launcher):
        pytest.skip("under Wine a Linux process is no Windows process: its owner cannot be "
                    "told, so every Linux client is confined (see the Wine test below)")
    (gateway.workdir / "inside").write_bytes(b"in")
    secret = str(outside / "secret").encode()
    victim = str(outside / "victim").encode()
    got = run_as_other_user(
        topo,
        hdr(193, b'x "a" "b" ' + secret + b" 0 0 0 1024"),
        hdr(194, b'x "a" "b" ' + victim + b" 0 0 1 0 3 new"),
        hdr(197, b"x " + victim),
        hdr(193, b'x "a" "b" inside 0 0 0 1024'))
    assert got == (CANNOT_OPEN + b'\x00\x17\x03\xe7' b'x 197 "File not exist."'
                   + hdr(194, b'x "a" "b" inside 0 0 1 0 2 in'))
    assert (outside / "victim").read_bytes() == b"victim"
    # The gateway's own user on loopback still names any file.
    lo = topo.tcp_client(GATEWAY, "127.0.0.1")
    lo.send(193, b'x "a" "b" ' + secret + b" 0 0 0 1024")
    assert lo.recv_frame() == hdr(194, b'x "a" "b" ' + secret + b" 0 0 1 0 6 secret")
    assert_alive(topo, 40121)


# A loopback client run as another user that sends its frames in one go and closes at once.
_CLOSE_AT_ONCE_CLIENT = r"""
import socket, sys
s = socket.create_connection(("127.0.0.1", 52554), timeout=3)
s.sendall(b"".join(bytes.fromhex(hexed) for hexed in sys.argv[1:]))
s.close()
"""


def wait_until_only_a_mini_socket_is_left(topo, timeout=5.0):
    """Waits until the closed client's socket has become the kernel's mini-socket (ss shows
    its time-wait timer), which is what the gateway then asks about."""
    argv = topo.command(GATEWAY, "ss", "-tanoH", "dport", "=", ":52554")
    wait_until("a mini-socket", lambda: "timer:(timewait" in subprocess.run(
        argv, capture_output=True, text=True, timeout=5).stdout, timeout)


def test_a_client_that_closed_before_it_was_accepted_is_not_the_gateways_user(
        topo, gateway, launcher, outside):
    """The gateway runs as root here. A client of another user sends its request, padded
    past one 2048-byte fill, and closes before the gateway accepts it (the gateway is
    stopped meanwhile: the accept comes late). All the kernel then keeps of the client's
    socket is a mini-socket that it reports as uid 0's; taken for a live socket, it made
    the client root's own, and a root-only file was overwritten and another deleted."""
    if is_wine(launcher):
        pytest.skip("under Wine a Linux process's socket has no Windows owner: every Linux "
                    "client is confined, closed or not")
    victim, doomed = outside / "victim", outside / "secret"
    victim.chmod(0o600)
    request = [hdr(194, b'x "a" "b" ' + str(victim).encode() + b" 0 0 1 0 5 owned"),
               hdr(197, b"x " + str(doomed).encode()),
               hdr(300, b"nobody " + b"p" * 2000)]  # a relay to no one: dropped
    assert sum(map(len, request)) > 2048
    argv = topo.command(GATEWAY, "setpriv", f"--reuid={OTHER_UID}", f"--regid={OTHER_UID}",
                        "--clear-groups", sys.executable, "-c", _CLOSE_AT_ONCE_CLIENT,
                        *(f.hex() for f in request))
    os.kill(gateway.pid, signal.SIGSTOP)
    try:
        done = subprocess.run(argv, capture_output=True, text=True, timeout=20, cwd="/")
        assert done.returncode == 0, done.stderr
        wait_until_only_a_mini_socket_is_left(topo)
    finally:
        os.kill(gateway.pid, signal.SIGCONT)
    gateway.poke()  # accepted after the attacker, read after its frames
    assert victim.read_bytes() == b"victim"
    assert doomed.read_bytes() == b"secret"
    assert_alive(topo, 40125)


def test_kernel_pseudo_files_are_refused_to_everyone(topo, gateway):
    """Reading /proc/self/maps told where the relay code lies, and a write into
    /proc/self/mem put code into the running gateway."""
    lo = topo.tcp_client(GATEWAY, "127.0.0.1")
    for name in (b"/proc/self/maps", b"/proc/self/mem", b"/sys/class/net/lo/mtu"):
        lo.send(193, b'x "a" "b" ' + name + b" 0 0 0 1024")
        assert lo.drain(0.2) == b"", name
        lo.send(194, b'x "a" "b" ' + name + b" 0 0 1 4096 4 \xcc\xcc\xcc\xcc")
        assert lo.recv_frame() == CANNOT_OPEN, name
    # Relaying still works and the gateway is alive.
    a = topo.tcp_client(source=(DEV1, 40131))
    a.send(25, b"0")
    assert a.recv_frame() == hdr(24, b"10.1.2.9:40131")
    lo.send(1000, b"10.1.2.9:40131 hello")
    assert a.recv_frame()[2:4] == b"\x03\xe8"
    assert gateway.running()


def start_wrapped(topo, launcher, **how):
    if is_wine(launcher):
        pytest.skip("the Wine launcher is not started under a mount or a limit here")
    return topo.start_gateway(wrapped(launcher, **how))


def test_a_flood_stops_at_the_disk_reserve(topo, launcher):
    """A 20 MiB file system with 200 inodes: the reserve is 16 MiB and 10 inodes. Writes
    and creations stop there with 999, and the gateway still serves."""
    gw = start_wrapped(topo, launcher,
                       prologue='mount -t tmpfs -o size=20m,nr_inodes=200,mode=0755 zvsmall "$2"')
    try:
        a = topo.tcp_client(source=(DEV1, 40141))
        a.send(191, b"x a b 0")
        assert a.recv_frame() == hdr(193, b'x "a" "b" 1 0 0 0 1024')
        chunk = bytes(range(256)) * 4
        stopped = None
        for i in range(6000):  # 4 MiB above the reserve; the bound is 6 MiB
            a.send(194, b'x "a" "b" 1 0 0 0 %d 1024 ' % (i * 1024) + chunk)
            first = a.recv_frame()
            if first[2:4] == b"\x03\xe7":
                stopped = i
                break
            assert a.recv_frame()[2:4] == b"\x00\xc1"
        assert first == WRITE_ERROR
        assert stopped is not None and stopped > 1000
        space = os.statvfs(f"/proc/{gw.pid}/root{gw.workdir}")
        assert space.f_bavail * space.f_frsize >= 16 * 1024 * 1024
        # Creations stop at the inode reserve.
        made = 1
        for _ in range(300):
            a.send(191, b"x a b 0")
            got = a.recv_frame()
            if got[2:4] == b"\x03\xe7":
                break
            made += 1
        assert got == b'\x00\x1a\x03\xe7' b'x 191 "Cannnot open file."'
        space = os.statvfs(f"/proc/{gw.pid}/root{gw.workdir}")
        assert space.f_favail >= 10 and made > 150
        # What was written is intact and still served.
        a.send(193, b'x "a" "b" 1 0 0 1024 1024')
        assert a.recv_frame() == hdr(194, b'x "a" "b" 1 0 0 0 1024 1024 ' + chunk)
        assert_alive(topo, 40142)
    finally:
        gw.stop()
        report = gw.sanitizer_report()
        assert report is None, report[-4000:]


def test_a_write_past_a_file_size_limit_is_a_failed_write(topo, launcher):
    gw = start_wrapped(topo, launcher, exec_prefix="prlimit --fsize=10485760 --")
    try:
        a = topo.tcp_client(source=(DEV1, 40151))
        a.send(191, b"x a b 0")
        assert a.recv_frame() == hdr(193, b'x "a" "b" 1 0 0 0 1024')
        a.send(194, b'x "a" "b" 1 0 0 1 %d 3 abc' % (20 * 1024 * 1024))
        assert a.recv_frame() == WRITE_ERROR
        a.send(194, b'x "a" "b" 1 0 0 1 0 3 abc')
        assert a.recv_frames(2)[1] == hdr(192, b'x "a" "b" 1 0')
        assert (gw.workdir / "1").read_bytes() == b"abc"
        assert_alive(topo, 40152)
        assert gw.running()
    finally:
        gw.stop()
        report = gw.sanitizer_report()
        assert report is None, report[-4000:]


def test_under_wine_a_client_of_the_gateways_own_prefix_may_leave_the_working_directory(
        topo, gateway, launcher, outside):
    """The owner of a loopback socket on Windows: quorvel-client.exe in the gateway's own
    Wine session (the same Windows user) reads a file outside; a Linux client, which Wine
    cannot name an owner for, is confined."""
    if not is_wine(launcher):
        pytest.skip("the Windows owner lookup, under Wine")
    exe = launcher.program.parent.parent / "tools" / "quorvel-client.exe"
    if not exe.exists():
        pytest.skip("no Windows build of quorvel-client")
    own_prefix, ns = launcher._sessions[str(gateway.workdir)]
    remote = "Z:" + str(outside / "secret").replace("/", "\\")
    env = dict(os.environ, WINEPREFIX=str(own_prefix), WINEDEBUG="-all")
    got = subprocess.run(topo.command(GATEWAY, "wine", str(exe), "--host", "127.0.0.1", "get",
                                      remote, "-"),
                         capture_output=True, env=env, timeout=120, stdin=subprocess.DEVNULL)
    assert (got.returncode, got.stdout) == (0, b"secret"), got.stderr
    lo = topo.tcp_client(GATEWAY, "127.0.0.1")
    lo.send(193, b'x "a" "b" ' + remote.encode() + b" 0 0 0 1024")
    assert lo.drain(0.5) == b""
    assert_alive(topo, 40161)


def test_under_wine_a_client_that_closed_before_it_was_accepted_is_confined(
        topo, gateway, launcher, outside):
    """The close-before-accept attack by a Windows program of the gateway's own Wine session:
    quorvel-client.exe asks to delete a file outside, gives up and closes while the gateway
    is stopped; accepted late, its socket is nobody's and the file stays. (Wine lists a
    closed socket's row without a process, so this shows that the rule holds here, not the
    uid-0 answer of Linux.)"""
    if not is_wine(launcher):
        pytest.skip("the Windows owner lookup, under Wine")
    exe = launcher.program.parent.parent / "tools" / "quorvel-client.exe"
    if not exe.exists():
        pytest.skip("no Windows build of quorvel-client")
    own_prefix, _ns = launcher._sessions[str(gateway.workdir)]
    env = dict(os.environ, WINEPREFIX=str(own_prefix), WINEDEBUG="-all")
    remote = "Z:" + str(outside / "secret").replace("/", "\\")
    os.kill(gateway.pid, signal.SIGSTOP)
    try:
        got = subprocess.run(topo.command(GATEWAY, "wine", str(exe), "--host", "127.0.0.1",
                                          "--timeout", "1", "delete", remote),
                             capture_output=True, env=env, timeout=120, stdin=subprocess.DEVNULL)
        assert got.returncode == 1, got.stderr
        wait_until_only_a_mini_socket_is_left(topo)
    finally:
        os.kill(gateway.pid, signal.SIGCONT)
    gateway.poke(3 * launcher.slowdown)
    assert (outside / "secret").read_bytes() == b"secret"
    assert_alive(topo, 40171)
