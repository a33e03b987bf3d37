"""Readers of what the measuring tools write: strace -c's summary, perf stat's CSV and
perf report's text."""

from __future__ import annotations

import re


def parse_strace(text: str) -> dict:
    """Calls per system call from strace -c's summary (columns: % time, seconds,
    usecs/call, calls, errors (may be empty), syscall)."""
    calls = {}
    for line in text.splitlines():
        fields = line.split()
        if len(fields) < 5 or not fields[3].isdigit() or fields[-1] == "total":
            continue
        calls[fields[-1]] = int(fields[3])
    if not calls:
        raise RuntimeError("strace wrote no summary")
    return calls


def parse_perf_stat(text: str) -> dict:
    """perf stat -x, output: {event: value}, e.g. task-clock in ms."""
    figures = {}
    for line in text.splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[0] and fields[0][0].isdigit():
            figures[fields[2].split(":")[0]] = float(fields[0])
    return figures


def parse_perf_report(text: str) -> list:
    """perf report --stdio -q rows: (percent, the rest of the row)."""
    rows = []
    for line in text.splitlines():
        fields = line.split()
        if len(fields) >= 2 and fields[0].endswith("%"):
            rows.append((float(fields[0][:-1]), " ".join(fields[1:])))
    return rows


def perf_shares(dso: list, sym: list, calls: list) -> dict:
    """The shares of a process's samples: in the kernel and in the program, the kernel's
    three leading functions, and per system call (with --children a row is the function
    and all it called: "1.0% 0.1% [k] name")."""
    kernel = sum(v for v, n in dso if n.startswith("[kernel"))
    top = [(n.replace("[k] ", ""), v) for v, n in sym if n.startswith("[k]")][:3]
    per_call = []
    for v, n in calls:
        m = re.search(r"\[k\] __x64_sys_(\w+)$", n)
        if m:
            per_call.append((m.group(1), v))
    return {"kernel_share": kernel / 100, "program_share": 1 - kernel / 100,
            "kernel_top": top, "calls": per_call}
