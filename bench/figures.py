"""A run's figures on disk: named JSON, so that a saved run still renders after the
benchmark gains a part (the report says "not measured in this run" for what a file lacks).

    {"format": 1,
     "run": {"args": {...}, "build": PATH, "commands": [...], "revision": GIT,
             "started": "YYYY-MM-DD HH:MM", "load_before": "1.00 0.50 0.20"},
     "parts": {"relay": {...}, "syscalls": [...], "memory": {...}, "download": {...},
               "profile": {...}, "micro": [...]}}

The relay's figures are keyed by (setup, frame size) in memory and by "setup/size" on disk.
"""

from __future__ import annotations

import json
from dataclasses import dataclass, field
from pathlib import Path
from types import SimpleNamespace

FORMAT = 1
# The relay's figures whose keys are (setup, size).
RELAY_KEYED = ("latency", "pinned", "throughput", "mesh", "samples")


@dataclass
class Run:
    """What the report needs of a run besides its figures: its options, build, commands,
    revision, when it started and how loaded the machine was."""
    args: SimpleNamespace
    build: Path
    commands: list
    revision: str
    started: str = "?"
    load_before: str = "?"
    parts: dict = field(default_factory=dict)


def save(run: Run, path: Path) -> None:
    parts = dict(run.parts)
    if "relay" in parts:
        relay = dict(parts["relay"])
        for key in RELAY_KEYED:
            relay[key] = {f"{s}/{z}": v for (s, z), v in relay[key].items()}
        parts["relay"] = relay
    document = {"format": FORMAT,
                "run": {"args": vars(run.args), "build": str(run.build),
                        "commands": run.commands, "revision": run.revision,
                        "started": run.started, "load_before": run.load_before},
                "parts": parts}
    path.write_text(json.dumps(document, indent=1))


def load(path: Path) -> Run:
    document = json.loads(path.read_text())
    if document.get("format") != FORMAT:
        raise SystemExit(f"bench: {path} is not a figures file of format {FORMAT}")
    parts = document["parts"]
    if "relay" in parts:
        relay = parts["relay"]
        for key in RELAY_KEYED:
            relay[key] = {(k.split("/")[0], int(k.split("/")[1])): v
                          for k, v in relay.get(key, {}).items()}
    r = document["run"]
    return Run(SimpleNamespace(**r["args"]), Path(r["build"]), r["commands"], r["revision"],
               r.get("started", "?"), r.get("load_before", "?"), parts)
