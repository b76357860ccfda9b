#!/usr/bin/python3
"""Clients of an RTSP server that each begin a request and never finish it.

Opens --count connections to 127.0.0.1:--port, sends on each a request line and about
--bytes of header lines but never the blank line that ends the headers, prints
"SENT <connections>", then waits, without closing anything, up to --wait seconds for the
server to close them. Prints "CLOSED <count> SOONEST <seconds> LATEST <seconds>": how
many the server closed, and the shortest and the longest time from a connection's first
byte to its closing.
"""
import argparse
import socket
import sys
import time

sys.dont_write_bytecode = True  # nothing written beside the sources
from closed_by_server import Watched  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, default=8554)
parser.add_argument("--count", type=int, default=1000)
parser.add_argument("--bytes", type=int, default=60 * 1024)
parser.add_argument("--wait", type=float, default=30)
args = parser.parse_args()

head = b"OPTIONS rtsp://127.0.0.1:%d/live.sdp RTSP/1.0\r\nCSeq: 1\r\n" % args.port
# Header lines of 1 KiB, so that the request stays within a server's count of headers.
line = b"X-Note: " + b"a" * 1014 + b"\r\n"
lines = line * ((args.bytes - len(head)) // len(line))
watched = Watched()

# The connections closed while others are still opened are noted as they go.
for _ in range(args.count):
    s = socket.create_connection(("127.0.0.1", args.port), timeout=10)
    began = time.monotonic()
    s.sendall(head + lines)
    watched.add(s, began)
    watched.reap(0)
print("SENT", args.count, flush=True)

end = time.monotonic() + args.wait
while watched.open_count() and time.monotonic() < end:
    watched.reap(max(0.0, end - time.monotonic()))
took = watched.took
print("CLOSED", len(took), "SOONEST", "%.1f" % min(took, default=0), "LATEST", "%.1f" % max(took, default=0),
      flush=True)
