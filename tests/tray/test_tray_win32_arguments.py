"""Tindrel.exe's command line under Wine, with no display: --help and --version answer on
standard output and an unknown argument is a usage error, before the mutex, a window or a
gateway exist. (The shortcut's command line, none, is the fronts' scenarios.)"""

import shutil
import subprocess
import sys

import pytest

from tray_harness import MINGW_BUILD, REPO, require

sys.path.insert(0, str(REPO / "tests"))
from harness import wine  # noqa: E402

TINDREL = MINGW_BUILD / "tray" / "Tindrel.exe"
TEMPLATE = MINGW_BUILD / "wine-prefix"


@pytest.fixture(scope="module")
def prefix():
    require(TINDREL)
    if shutil.which("wine") is None:
        pytest.skip("wine is not installed (scripts/install-deps test)")
    wine.ensure_prefix(TEMPLATE)
    p = wine.session_prefix(TEMPLATE)
    yield p
    wine.end_session(p, None)
    wine.remove_prefix(p)


def run_tindrel(prefix, tmp_path, *args):
    """In a folder that holds a gateway, in a namespace without a network or a display."""
    (tmp_path / "Quorvel.exe").write_bytes(b"MZ not started")
    env = {k: v for k, v in wine.wine_env(prefix).items() if k not in ("DISPLAY",
                                                                        "WAYLAND_DISPLAY")}
    script = 'cd "$1" && shift && wine "$@"; status=$?; wineserver -w; exit $status'
    return subprocess.run(["unshare", "-n", "sh", "-c", script, "run", str(tmp_path),
                           str(TINDREL), *args], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("args, status, out, err", [
    (["--help"], 0, "Usage: Tindrel [--help | --version]\nThe Zelvanor tray supervisor.", ""),
    (["--version"], 0, "Tindrel ", ""),
    (["/S"], 2, "", "Tindrel: unknown argument '/S'\nUsage: Tindrel [--help | --version]\n"),
], ids=["help", "version", "unknown"])
def test_arguments_answer_without_starting_anything(prefix, tmp_path, args, status, out, err):
    r = run_tindrel(prefix, tmp_path, *args)
    assert r.returncode == status, r.stderr[-2000:]
    assert r.stdout.replace("\r\n", "\n").startswith(out), r.stdout
    assert r.stderr.replace("\r\n", "\n").startswith(err), r.stderr
    if args == ["--version"]:
        assert "Zelvanor Version 1.0 Build 11010610 (the version \"Version Info\" shows)" \
            in r.stdout
