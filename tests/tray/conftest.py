"""Fixtures of the tray suite; the machinery is in tray_harness.py, and what each front
needs of it in gtk_front.py and wine_front.py."""

import pytest


@pytest.fixture
def scenario_dir(tmp_path):
    """An empty directory for one scenario (the supervisor's current directory)."""
    path = tmp_path / "run"
    path.mkdir(mode=0o755)  # the gateway refuses a directory others can write
    return path
