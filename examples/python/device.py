#!/usr/bin/env python3
"""A device through the zelvanor package: finds the gateway by its announcements,
registers with role 2, sends every relayed frame back to its sender, answers a device
search by registering again, and fetches a file a tool hands over (202), but only one
whose names are plain.

    device.py [--gateway HOST] [--hwaddr HWADDR] [--address TEXT] [--files DIR]

One line per event, each starting with the device's current name: `registered HWADDR
ADDRESS`, `searched ADDRESS`, `frame CODE SENDER TEXT`, `fetched FILE PATH BYTES`,
`refused SENDER WORDS`. With --files a handed-over file is written to DIR under the name
the tool suggests (plain names only). After the gateway went away it looks for it again.
"""

import argparse
import os
import selectors
import socket
import sys
from pathlib import Path

import zelvanor


def own_address(host: str) -> str:
    """This host's address on the way to `host`: a search for this device names it. (A UDP
    socket's connect sends nothing; it only picks the route.)"""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.connect((host, zelvanor.DEFAULT_PORT))
        return s.getsockname()[0]


def log(name: str, line: str) -> None:
    print(f"{name} {line}", flush=True)


class Device:
    def __init__(self, args):
        self.args = args
        self.gw: zelvanor.Gateway | None = None
        self.name = "-"
        self.address = args.address

    def attach(self, host: str, address: str) -> None:
        """A fresh connection, registered: the gateway ends the old one, which has the
        same hardware address."""
        gw = zelvanor.connect(host, timeout=5)
        try:
            self.name = gw.register(zelvanor.ROLE_DEVICE, self.args.hwaddr, address)
        except zelvanor.Error:
            gw.close()
            raise
        if self.gw is not None:
            self.gw.close()
        self.gw, self.host, self.address = gw, host, address
        log(self.name, f"registered {self.args.hwaddr} {address}")

    def on_frame(self, frame: zelvanor.Frame) -> None:
        # An offer is the gateway's own frame (it names the tool first); every other frame
        # without a sender is the gateway's too and not for echoing.
        if frame.code == zelvanor.CODE_OFFER and frame.sender is None:
            self.fetch(frame)
            return
        if frame.sender is None:
            return
        log(self.name, f"frame {frame.code} {zelvanor.printable(frame.sender)} "
                       f"{zelvanor.printable(frame.payload)}")
        self.gw.send(frame.code, frame.sender, frame.payload)

    def fetch(self, frame: zelvanor.Frame) -> None:
        try:
            offer = self.gw.offer(frame)
            if not zelvanor.is_plain_name(offer.label):
                raise zelvanor.Refused("a suggested name that is not plain")
        except zelvanor.Refused as e:
            tool = frame.payload.split(b" ", 1)[0]
            log(self.name, f"refused {zelvanor.printable(tool)} {e}")
            return
        if not self.args.files:
            log(self.name, f"offered {offer.file} {offer.label}")
            return
        path = Path(self.args.files) / offer.label
        try:
            self.gw.get(offer.file, path)
        except zelvanor.Disconnected:
            raise
        except zelvanor.Error as e:
            log(self.name, f"failed {offer.file} {e}")
            return
        log(self.name, f"fetched {offer.file} {path} {path.stat().st_size}")

    def run(self) -> int:
        with zelvanor.listen() as announcements:
            while True:
                host = self.args.gateway
                if host is None:
                    log(self.name, "waiting for the gateway's announcement on UDP port 12390")
                    heard = announcements.receive()
                    host = heard.address
                try:
                    self.attach(host, self.address or own_address(host))
                    self.serve(announcements)
                except zelvanor.Disconnected as e:
                    log(self.name, f"gateway gone: {e}")
                    if self.gw is not None:
                        self.gw.close()
                        self.gw = None
                    if self.args.gateway is not None:
                        return 1

    def serve(self, announcements: zelvanor.Listener) -> None:
        with selectors.DefaultSelector() as sel:
            sel.register(announcements, selectors.EVENT_READ)
            sel.register(self.gw, selectors.EVENT_READ)
            current = self.gw
            while True:
                # The library may hold frames it read already: take them before waiting.
                while (frame := self.gw.receive(0)) is not None:
                    self.on_frame(frame)
                for key, _ in sel.select():
                    if key.fileobj is announcements:
                        heard = announcements.receive(0)
                        if heard is not None and heard.searched:
                            log(self.name, f"searched {heard.address}")
                            self.attach(self.host, self.address)
                if self.gw is not current:
                    sel.unregister(current)
                    sel.register(self.gw, selectors.EVENT_READ)
                    current = self.gw


def main() -> int:
    p = argparse.ArgumentParser(description="A device for the gateway, in Python.")
    p.add_argument("--gateway", help="the gateway's address (default: the first one heard)")
    p.add_argument("--hwaddr", default="02:00:00:00:00:01")
    p.add_argument("--address", default=None,
                   help="the address text a device search is compared with (default: "
                        "this host's address towards the gateway)")
    p.add_argument("--files", metavar="DIR", help="fetch handed-over files into DIR")
    args = p.parse_args()
    if args.files:
        os.makedirs(args.files, exist_ok=True)
    try:
        return Device(args).run()
    except KeyboardInterrupt:
        return 130
    except zelvanor.Error as e:
        print(f"device: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
