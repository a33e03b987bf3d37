"""The status tests meet only gateways of their own: a person's gateways that run on the
same host meanwhile, with their status channels where a person's are (the login session's
runtime directory, the service's, beside a `make run` in the tree the tests start from),
neither answer the tests' clients nor are disturbed by them (persons_gateways.py)."""

import subprocess
import sys
from pathlib import Path

import pytest

import harness

HERE = Path(__file__).resolve().parent
STATUS_TESTS = [HERE / "test_client_status.py", HERE / "test_status.py"]


def test_status_tests_pass_beside_a_persons_gateways(launcher):
    if isinstance(launcher, harness.WineLauncher):
        pytest.skip("the Linux status channel: the native or the sanitized gateway")
    # The person runs the plain build; the tests run the build under test.
    person = harness.REPO_ROOT / "build/default/app/Quorvel"
    if not person.exists():
        pytest.fail(f"{person} is missing (build first)", pytrace=False)
    build = launcher.name if launcher.name in ("default", "asan") else str(launcher.program)
    r = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", sys.executable,
         str(HERE / "persons_gateways.py"), str(person), "-q", "-n", "3", "-p",
         "no:cacheprovider", f"--gateway={build}", *map(str, STATUS_TESTS)],
        capture_output=True, text=True, timeout=900, stdin=subprocess.DEVNULL)
    out = r.stdout + r.stderr
    assert "persons_gateways: channels at ['/run/user/0/zelvanor/status', " \
           "'/run/zelvanor/status'" in out, out[-4000:]
    assert r.returncode == 0, out[-8000:]
    assert " failed" not in out.splitlines()[-1], out[-8000:]
