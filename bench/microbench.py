"""The micro-benchmarks of the hot paths (bench_micro, Google Benchmark)."""

from __future__ import annotations

import json
import subprocess

from rig import Rig


def measure(rig: Rig) -> list:
    """Rows [name, cpu time, wall time, unit]: the medians of the repetitions."""
    argv = [rig.binaries["micro"], "--benchmark_format=json",
            f"--benchmark_repetitions={rig.args.micro_repetitions}",
            "--benchmark_report_aggregates_only=true",
            f"--benchmark_min_time={rig.args.micro_min_time}"]
    rig.note(argv)
    r = subprocess.run(rig.ns.command(argv), capture_output=True, text=True, timeout=900)
    if r.returncode != 0:
        raise RuntimeError(f"bench_micro failed: {r.stderr}")
    rows = []
    results = json.loads(r.stdout)["benchmarks"]
    # One repetition reports no aggregates, only the run itself.
    wanted = "median" if any(b.get("run_type") == "aggregate" for b in results) else None
    for b in results:
        if b.get("aggregate_name") == wanted:
            rows.append([b["run_name"], b["cpu_time"], b["real_time"], b["time_unit"]])
    return rows
