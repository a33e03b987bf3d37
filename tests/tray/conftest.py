"""Fixtures of the tray suite; the machinery is in tray_harness.py, and what each front
needs of it in gtk_front.py and wine_front.py."""

import pytest


@pytest.fixture
def scenario_dir(tmp_path):
    """An empty directory for one scenario (the supervisor's current directory)."""
    path = tmp_path / "run"
    path.mkdir(mode=0o755)  # the gateway refuses a directory others can write
    return path


# The scenarios run side by side (pytest.ini): each has its own X server, bus and network
# namespace. The Windows front's scenarios share one Wine prefix, whose session a scenario
# ends before it starts, so they all run on one worker, one after another.
WINE_FILES = ("test_tray_wine_files.py",)


def pytest_collection_modifyitems(items):
    for item in items:
        params = getattr(item, "callspec", None)
        if item.path.name in WINE_FILES or (params and params.params.get("front") == "wine"):
            item.add_marker(pytest.mark.xdist_group("wine-prefix"))
