#!/usr/bin/python3
"""A name server for the tests that keeps its answers: it takes every query on UDP
--address port 53 and answers none, so a look-up through it waits for the resolver's
time-out, until it gets SIGUSR1; from then on it answers every query it holds and every
later one "no such name" (NXDOMAIN) at once.

Prints "LISTENING port=53 pid=<pid> END" once it listens, and "QUERY <name> FROM
<port>:<id>" for each query as it comes (a query the resolver sends again comes from the
same port with the same id).
"""
import argparse
import os
import select
import signal
import socket
import struct
import sys

answering = False


def name_of(query):
    """The question's name of a DNS query, dotted; "?" when it does not read."""
    labels, at = [], 12
    while at < len(query) and query[at]:
        length = query[at]
        labels.append(query[at + 1:at + 1 + length].decode("latin-1"))
        at += 1 + length
    return ".".join(labels) or "?"


def no_such_name(query):
    """The NXDOMAIN answer to a query: its id and question, the response bit, recursion
    desired and available, no records."""
    ident, flags = struct.unpack("!HH", query[:4])
    return struct.pack("!HHHHHH", ident, 0x8000 | (flags & 0x0100) | 0x0080 | 3, 1, 0, 0, 0) + query[12:]


def main():
    global answering
    ap = argparse.ArgumentParser()
    ap.add_argument("--address", default="127.83.0.1")
    args = ap.parse_args()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((args.address, 53))
    held = []

    def answer_from_now(*_):
        global answering
        answering = True

    signal.signal(signal.SIGUSR1, answer_from_now)
    print("LISTENING port=53 pid=%d END" % os.getpid(), flush=True)
    while True:
        if answering:
            for query, peer in held:
                sock.sendto(no_such_name(query), peer)
            held = []
        ready, _, _ = select.select([sock], [], [], 0.1)
        if not ready:
            continue
        query, peer = sock.recvfrom(4096)
        if len(query) < 12:
            continue
        print("QUERY %s FROM %d:%d" % (name_of(query), peer[1], struct.unpack("!H", query[:2])[0]), flush=True)
        held.append((query, peer))


if __name__ == "__main__":
    sys.exit(main())
