#!/usr/bin/env python3
"""The relay benchmark's client through the zelvanor Python package: bench_lib's
throughput run (K frames in flight, every echo compared byte for byte), in Python.

    lib_relay.py throughput --connect H:P --name N --size S --inflight K --seconds T
                            [--warmup-seconds W]

Prints one JSON object as bench_load does; exits with 1 on a lost or differing echo."""

import argparse
import json
import sys
import time

import zelvanor

POOL = 64


def make_text(size: int, seq: int) -> bytes:
    """The text after the target of message seq, as bench_load and bench_lib make it."""
    out = bytearray(b"%016x" % seq)
    state = (seq * 0x9E3779B97F4A7C15 + 1) & 0xFFFFFFFFFFFFFFFF
    while len(out) < size:
        state ^= (state << 13) & 0xFFFFFFFFFFFFFFFF
        state ^= state >> 7
        state ^= (state << 17) & 0xFFFFFFFFFFFFFFFF
        out.append(state & 0xFF)
    return bytes(out[:size])


def main() -> int:
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["throughput"])
    p.add_argument("--connect", default="127.0.0.1:52554")
    p.add_argument("--name", required=True)
    p.add_argument("--size", type=int, default=64)
    p.add_argument("--inflight", type=int, default=32)
    p.add_argument("--seconds", type=float, default=1.0)
    p.add_argument("--warmup-seconds", type=float, default=0.0)
    a = p.parse_args()
    host, port = a.connect.rsplit(":", 1)
    text_size = a.size - 4 - len(a.name) - 1
    pool = [make_text(text_size, i) for i in range(POOL)]
    with zelvanor.connect(host, int(port), timeout=10) as gw:
        sent = received = base = 0
        for _ in range(a.inflight):
            gw.send(300, a.name, pool[sent % POOL])
            sent += 1
        start = time.monotonic()
        warm = start + a.warmup_seconds
        stop = warm + a.seconds
        first = start if a.warmup_seconds <= 0 else 0.0
        end = start
        while received < sent:
            frame = gw.receive(10)
            if frame is None:
                print("lib_relay: echo lost (time-out)", file=sys.stderr)
                return 1
            if frame != (300, a.name, pool[received % POOL]):
                print("lib_relay: echo differs from what was sent", file=sys.stderr)
                return 1
            received += 1
            end = time.monotonic()
            if not first and end >= warm:
                first, base = end, received
            if end < stop:
                gw.send(300, a.name, pool[sent % POOL])
                sent += 1
    if not first or end <= first:
        print("lib_relay: the run ended within its warm-up", file=sys.stderr)
        return 1
    counted, seconds = received - base, end - first
    print(json.dumps({"frames": counted, "seconds": round(seconds, 3),
                      "frames_per_s": round(counted / seconds, 1),
                      "mib_per_s": round(counted / seconds * a.size / 1048576, 3)}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
