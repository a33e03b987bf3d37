#!/usr/bin/env python3
"""An observer through the zelvanor package: registers with role 3 and prints one line
per device that is present, arrives or leaves, and per frame relayed to it.

    observer.py [--gateway HOST] [--port PORT] [--search ADDRESS] [--seconds N]

Without --gateway it waits for a gateway's announcement. --search asks the gateway to
look for the device at ADDRESS. It ends after N seconds without a frame (by default it
runs until interrupted). Everything that came from the network is printed through
zelvanor.printable, so no peer can write control bytes to the terminal.
"""

import argparse
import sys

import zelvanor


def main() -> int:
    p = argparse.ArgumentParser(description="Print what a gateway tells an observer.")
    p.add_argument("--gateway", help="the gateway's address (default: the first one heard)")
    p.add_argument("--port", type=int, default=zelvanor.DEFAULT_PORT)
    p.add_argument("--search", metavar="ADDRESS", help="ask the gateway to find this device")
    p.add_argument("--seconds", type=float, default=None,
                   help="end after this long without a frame")
    args = p.parse_args()
    try:
        host = args.gateway or zelvanor.discover(timeout=15)
        with zelvanor.connect(host, args.port, timeout=5) as gw:
            me = gw.register(zelvanor.ROLE_OBSERVER)
            print(f"{me} observing {host}", flush=True)
            if args.search:
                gw.search(args.search)
            while True:
                frame = gw.receive(timeout=args.seconds if args.seconds is not None else 3600)
                if frame is None:
                    if args.seconds is not None:
                        return 0
                    continue
                print(f"{me} {describe(frame)}", flush=True)
    except KeyboardInterrupt:
        return 130
    except zelvanor.Error as e:
        print(f"observer: {e}", file=sys.stderr)
        return 1


def describe(frame: zelvanor.Frame) -> str:
    sender = zelvanor.printable(frame.sender or "")
    words = frame.payload.split(b" ")
    # The gateway's notices come without a sender: "NAME MATCH" and "NAME".
    if frame.sender is None and frame.code == zelvanor.CODE_NOTICE and len(words) == 2:
        match = " (answered the search)" if words[1] == b"1" else ""
        return f"device {zelvanor.printable(words[0])} present{match}"
    if frame.sender is None and frame.code == zelvanor.CODE_DEPARTURE:
        return f"device {zelvanor.printable(frame.payload)} left"
    text = zelvanor.printable(frame.payload)
    return f"frame {frame.code} {sender or 'gateway'} {text}"


if __name__ == "__main__":
    sys.exit(main())
