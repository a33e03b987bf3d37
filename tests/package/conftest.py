"""Tests of the packages that `make package` leaves in dist/. Each test skips when its
package is not there, so that the suite runs wherever packages have been made. The session
fails if the tests changed this machine's package database or /etc."""

import os
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
DIST = REPO / "dist"
# tests/harness: the Wine prefix template and Wine environment.
sys.path.insert(0, str(REPO / "tests"))


def one_package(pattern: str) -> Path:
    found = sorted(DIST.glob(pattern))
    if not found:
        pytest.skip(f"no dist/{pattern}: run `make package` first")
    if len(found) > 1:
        pytest.fail(f"several dist/{pattern}: {[p.name for p in found]}", pytrace=False)
    return found[0]


# Places a run of other tests may change while these run (network namespaces' files), and
# so no sign of a package test's install.
_ETC_CHURN = ("/etc/netns",)


def _host_state() -> tuple[bytes, set[str]]:
    status = Path("/var/lib/dpkg/status").read_bytes()
    etc = set()
    for dirpath, dirnames, filenames in os.walk("/etc"):
        dirnames[:] = [d for d in dirnames if os.path.join(dirpath, d) not in _ETC_CHURN]
        etc.update(os.path.join(dirpath, name) for name in dirnames + filenames)
    return status, etc


@pytest.fixture(scope="session", autouse=True)
def host_left_as_it_was():
    """The package tests install, upgrade and purge in throwaway roots only: this machine's
    package database and the list of files in its /etc are the same afterwards."""
    status, etc = _host_state()
    yield
    status_after, etc_after = _host_state()
    problems = []
    if status_after != status:
        changed = set(status_after.decode(errors="replace").split("\n\n")) ^ \
            set(status.decode(errors="replace").split("\n\n"))
        names = sorted({line.split(": ", 1)[1] for entry in changed
                        for line in entry.splitlines() if line.startswith("Package: ")})
        problems.append(f"/var/lib/dpkg/status changed (packages {names})")
    if etc_after != etc:
        problems.append(f"/etc changed: new {sorted(etc_after - etc)[:20]}, "
                        f"gone {sorted(etc - etc_after)[:20]}")
    if problems:
        pytest.fail("the package tests changed this machine: " + "; ".join(problems),
                    pytrace=False)
