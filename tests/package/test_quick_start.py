"""`make run`'s last step, scripts/run-gateway, with a stand-in gateway: whom the gateway
runs as, the working directory it gets, and how Ctrl-C on the terminal ends it. The
stand-in reports what it sees and waits to be interrupted; nothing here opens a socket."""

import fcntl
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import termios
import time
from pathlib import Path

import pytest

from conftest import REPO
from harness import wait_until

NOBODY = 65534

STAND_IN = """#!/bin/sh
echo "$(id -u) $(stat -c '%u %a' .)" >> ../seen
exec sleep 60
"""


@pytest.fixture
def place():
    """A directory every user can reach (pytest's own temporary folders are root's 0700)."""
    top = Path(tempfile.mkdtemp(prefix="zv-run-"))
    top.chmod(0o755)
    program = top / "Quorvel"
    program.write_text(STAND_IN)
    program.chmod(0o755)
    seen = top / "seen"  # written by the stand-in, whoever it runs as
    seen.touch()
    seen.chmod(0o666)
    (top / "Makefile").write_text(
        f"run:\n\t@{REPO}/scripts/run-gateway {program} run\n")
    yield top
    shutil.rmtree(top)


class Terminal:
    """make on a terminal of its own, as a person starts it: Ctrl-C is the byte 0x03 typed
    into it, and the terminal decides whom the signal reaches."""

    def __init__(self, cwd, env):
        self.master, slave = os.openpty()

        def controlling_terminal():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.make = subprocess.Popen(
            ["make", "--no-print-directory", "run"], cwd=cwd,
            env={"PATH": os.environ["PATH"], "TERM": "dumb", **env},
            stdin=slave, stdout=slave, stderr=slave, start_new_session=True,
            preexec_fn=controlling_terminal)
        os.close(slave)
        self.output = b""

    def type(self, data):
        os.write(self.master, data)

    def read_to_end(self, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if ready:
                try:
                    chunk = os.read(self.master, 4096)
                except OSError:  # EIO: every writer has gone
                    chunk = b""
                if not chunk:
                    break
                self.output += chunk
        return self.output.decode(errors="replace")

    def close(self):
        if self.make.poll() is None:
            os.killpg(self.make.pid, signal.SIGKILL)
        self.make.wait(10)
        os.close(self.master)


def wait_for(path, make, timeout=10):
    def written() -> bool:
        assert make.poll() is None, "make ended before the gateway started"
        return path.read_text().endswith("\n")

    wait_until(f"a line in {path}", written, timeout, 0.05)
    return path.read_text().split()


@pytest.mark.parametrize("env, uid, says", [
    ({"SUDO_USER": "nobody", "SUDO_UID": str(NOBODY), "SUDO_GID": str(NOBODY)}, NOBODY,
     "Quorvel runs as nobody, who asked for it through sudo"),
    ({}, 0, "Quorvel runs as root: nobody asked for it through sudo"),
    # sudo from a root shell: there is still nobody else to hand it to.
    ({"SUDO_USER": "root", "SUDO_UID": "0", "SUDO_GID": "0"}, 0, "Quorvel runs as root"),
], ids=["sudo", "root", "sudo-from-root"])
def test_runs_as_the_person_who_asked_and_ends_quietly_on_ctrl_c(place, env, uid, says):
    if os.geteuid() != 0:
        pytest.skip("make run is started as root")
    term = Terminal(place, env)
    try:
        # The gateway's working directory is its user's and writable by nobody else.
        assert wait_for(place / "seen", term.make) == [str(uid), str(uid), "755"]
        term.type(b"\x03")
        out = term.read_to_end()
        assert term.make.wait(10) == 0, out
    finally:
        term.close()
    assert says in out, out
    assert "Quorvel ended on Ctrl-C." in out, out
    assert "***" not in out and "Interrupt" not in out, out


PERSON = 1501  # a uid without an account, as in the other tests that play another user


def test_under_sudo_the_build_is_the_persons_and_stays_so(place):
    """The build runs as the person behind sudo, in a tree that is theirs, and what an
    earlier run left there as root is given back first, so their own builds keep working
    afterwards. A file planted there under a second name stays root's."""
    if os.geteuid() != 0:
        pytest.skip("make run is started as root")
    os.chown(place, PERSON, PERSON)
    earlier = place / "build" / "default"
    earlier.mkdir(parents=True)
    (earlier / "build.ninja").write_text("written by root\n")
    secret = place / "secret"
    secret.write_text("root's\n")
    secret.chmod(0o600)
    os.link(secret, earlier / "planted")
    build = "id -u > build/default/built-by && echo again >> build/default/build.ninja"
    (place / "Makefile").write_text(
        f"run:\n\t@{REPO}/scripts/run-gateway --build '{build}' {place / 'Quorvel'} run\n")
    # A gateway that says whom it runs as and ends at once.
    (place / "Quorvel").write_text(STAND_IN.replace("exec sleep 60", "exit 0"))
    make = subprocess.run(
        ["make", "--no-print-directory", "run"], cwd=place, stdin=subprocess.DEVNULL,
        capture_output=True, text=True, timeout=60,
        env={"PATH": os.environ["PATH"], "SUDO_USER": "person", "SUDO_UID": str(PERSON),
             "SUDO_GID": str(PERSON)})
    assert make.returncode == 0, make
    assert (place / "seen").read_text().split() == [str(PERSON), str(PERSON), "755"]
    assert (earlier / "built-by").read_text() == f"{PERSON}\n"
    assert (earlier / "build.ninja").read_text() == "written by root\nagain\n"
    owners = {p.relative_to(place): p.lstat().st_uid for p in (place / "build").rglob("*")}
    assert owners == {Path("build/default"): PERSON, Path("build/default/build.ninja"): PERSON,
                      Path("build/default/built-by"): PERSON, Path("build/default/planted"): 0}
    assert (place / "build").stat().st_uid == PERSON
    # The person's own build afterwards: it may write where the build writes.
    subprocess.run(["setpriv", f"--reuid={PERSON}", f"--regid={PERSON}", "--clear-groups",
                    "touch", "build/default/build.ninja", "build/default/new"], cwd=place,
                   check=True, timeout=10)


def test_a_gateway_that_fails_fails_make_run(place):
    (place / "Quorvel").write_text("#!/bin/sh\necho 'Quorvel: TCP port 52554 is taken' >&2\n"
                                   "exit 1\n")
    make = subprocess.run(["make", "--no-print-directory", "run"], cwd=place,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=30)
    assert make.returncode == 2, make
    assert "Quorvel: TCP port 52554 is taken" in make.stderr, make.stderr
    assert "Error 1" in make.stderr, make.stderr


# `make test`'s stages, played by commands that print what CTest and pytest print.
CTEST_OUT = ("echo '1/3 Test #1: a ...   Passed'; "
             "echo '100% tests passed, 0 tests failed out of 3'; "
             "echo 'The following tests did not run:'; echo '  3 - c (Skipped)'")
PYTEST_FAIL = "echo '== 2 failed, 7 passed, 4 skipped in 3.21s =='; exit 1"


def test_make_test_sums_up_every_stage_and_fails_when_one_fails():
    stages = [f"unit|{CTEST_OUT}", "cross build|echo built", f"wire|{PYTEST_FAIL}",
              "packages|echo 'no dist'; exit 2", "tray|echo '5 passed in 1.00s'"]
    r = subprocess.run([REPO / "scripts/test-stages", "1", *stages], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode != 0
    lines = r.stdout.splitlines()
    # A header before each stage, its output, its verdict after it.
    assert "==== [1/5] unit (" in r.stdout and "==== [5/5] tray (" in r.stdout
    verdicts = [line for line in lines if line.startswith("==== [") and line.endswith(" s")]
    assert [v.split("] ")[1].rsplit(",", 1)[0] for v in verdicts] == [
        "unit: ok, 2 passed, 0 failed, 1 skipped",
        "cross build: ok, (no tests: a build or a run)",
        "wire: FAILED (status 1), 7 passed, 2 failed, 4 skipped",
        "packages: FAILED (status 2), (no tests: a build or a run)",
        "tray: ok, 5 passed, 0 failed, 0 skipped",
    ]
    assert "make test: 2 of 5 stages failed (see their headers above)" in lines
    # The last line, for CI: the stages' tests summed, a failed stage without tests as one.
    assert re.fullmatch(r"make test: 14 passed, 3 failed, 5 skipped in \d+ s", lines[-1])


def test_make_test_passes_when_every_stage_passes():
    r = subprocess.run([REPO / "scripts/test-stages", "1", "tray|echo '5 passed in 1.00s'"],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout
    assert r.stdout.splitlines()[-1].startswith("make test: 5 passed, 0 failed, 0 skipped in ")
