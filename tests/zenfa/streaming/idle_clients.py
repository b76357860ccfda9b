#!/usr/bin/python3
"""Clients of an RTSP server that each send one interleaved frame and then stay, idle.

Opens --count connections to 127.0.0.1:--port one after the other, sends on each one "$"
frame of --frame bytes of data on channel 1 (the channel of a reader's RTCP; none when
--frame is 0), and notes
the connections the server closes meanwhile (--gap seconds after each frame, so that the
server reads one frame at a time rather than a piece of each). --settle seconds after the last one it
prints "OPEN <still open> CLOSED <closed> LATEST <seconds>": LATEST is the longest time
from a closed connection's opening to its closing. It then keeps the open ones, idle,
until it is ended.
"""
import argparse
import socket
import sys
import struct
import time

sys.dont_write_bytecode = True  # nothing written beside the sources
from closed_by_server import Watched  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, default=8554)
parser.add_argument("--count", type=int, default=300)
parser.add_argument("--frame", type=int, default=65535)
parser.add_argument("--settle", type=float, default=3)
parser.add_argument("--gap", type=float, default=0, help="seconds between one connection's frame and the next connection")
args = parser.parse_args()

frame = b"$\x01" + struct.pack("!H", args.frame) + b"\x81" * args.frame
watched = Watched()
for _ in range(args.count):
    s = socket.create_connection(("127.0.0.1", args.port), timeout=10)
    opened = time.monotonic()
    try:
        if args.frame:
            s.sendall(frame)
    except OSError:
        pass  # closed already: noted below
    watched.add(s, opened)
    watched.reap(args.gap)

end = time.monotonic() + args.settle
while time.monotonic() < end:
    watched.reap(max(0.0, end - time.monotonic()))
print("OPEN", watched.open_count(), "CLOSED", len(watched.took), "LATEST", "%.1f" % max(watched.took, default=0),
      flush=True)
while True:
    watched.reap(None)
