#!/usr/bin/python3
"""Clients of an RTSP server that each send one request it refuses.

Opens --count connections to 127.0.0.1:--port, --parallel at a time, sends on each a
request that does not parse and reads until the server closes the connection, then prints
"CLOSED <connections the server closed>".
"""
import argparse
import socket
import threading

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, default=8554)
parser.add_argument("--count", type=int, default=2000)
parser.add_argument("--parallel", type=int, default=16)
args = parser.parse_args()

lock = threading.Lock()
left = [args.count]
closed = [0]


def run():
    while True:
        with lock:
            if left[0] == 0:
                return
            left[0] -= 1
        try:
            with socket.create_connection(("127.0.0.1", args.port), timeout=10) as s:
                s.sendall(b"GARBAGE\r\n\r\n")
                while s.recv(4096):
                    pass
            with lock:
                closed[0] += 1
        except OSError:
            pass


threads = [threading.Thread(target=run) for _ in range(args.parallel)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("CLOSED", closed[0], flush=True)
