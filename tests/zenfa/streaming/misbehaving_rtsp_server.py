#!/usr/bin/python3
"""An RTSP server for the pull player's tests that misbehaves the way a broken or
hostile source on the classroom network can. One behaviour per run (--mode):
  endless-fragment  answers OPTIONS, DESCRIBE (H.264 with its parameter sets), SETUP
                    (interleaved TCP) and PLAY as a camera would, then sends one H.264
                    fragmentation unit that never ends: an FU-A start, then middle
                    fragments for ever, all of one time stamp and none with the marker
  redirect          answers every request "302 Found" with a Location naming another
                    path of itself
  trickle           answers OPTIONS, then sends its DESCRIBE answer one byte every 2 s
Listens on 127.0.0.1:--port (0 picks a free port). Prints "LISTENING port=<n> pid=<pid>
END" once it listens and "CONNECTION <n>" as it accepts its n-th connection.
"""
import argparse
import os
import socket
import socketserver
import struct
import sys
import threading
import time

# Parameter sets of a 320 x 240 constrained-baseline picture, as x264 makes them.
SPS = "Z0LADdkBQfsBEAAAAwAQAAADA8DxQqSA"
PPS = "aMuDyyA="
FRAGMENT = 60000  # payload bytes of one RTP packet (interleaved packets carry up to 64 KiB)
SESSION = "31415926"
PUBLIC = "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n"

connections = 0
count_lock = threading.Lock()


def requests(conn):
    """Each request's method and CSeq as it comes (a body is not read); ends when the
    client goes."""
    pending = b""
    while True:
        while b"\r\n\r\n" not in pending:
            data = conn.recv(65536)
            if not data:
                return
            pending += data
        head, _, pending = pending.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        cseq = "0"
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "cseq":
                cseq = value.strip()
        yield lines[0].split(" ")[0], cseq


def answer(cseq, extra="", body=""):
    head = "RTSP/1.0 200 OK\r\nCSeq: %s\r\n%s" % (cseq, extra)
    if body:
        head += "Content-Type: application/sdp\r\nContent-Length: %d\r\n" % len(body)
    return (head + "\r\n" + body).encode("latin-1")


def sdp(port):
    return ("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=endless\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
            "a=control:*\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
            "a=fmtp:96 packetization-mode=1;profile-level-id=42C00D;sprop-parameter-sets=%s,%s\r\n"
            "a=control:stream=0\r\n" % (SPS, PPS))


def rtp(seq, first):
    """One interleaved packet on channel 0: RTP, payload type 96, one time stamp, no
    marker; an FU-A of an IDR slice (FU indicator 7c), starting (85) or in the middle (05)."""
    payload = bytes([0x7C, 0x85 if first else 0x05]) + bytes([0xA5]) * FRAGMENT
    packet = struct.pack("!BBHII", 0x80, 96, seq & 0xFFFF, 90000, 0x1234ABCD) + payload
    return b"$\x00" + struct.pack("!H", len(packet)) + packet


def endless_fragment(conn, mode_args):
    for method, cseq in requests(conn):
        if method == "OPTIONS":
            conn.sendall(answer(cseq, PUBLIC))
        elif method == "DESCRIBE":
            base = "rtsp://127.0.0.1:%d/endless/" % mode_args.port
            conn.sendall(answer(cseq, "Content-Base: %s\r\n" % base, sdp(mode_args.port)))
        elif method == "SETUP":
            conn.sendall(answer(cseq, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: %s\r\n" % SESSION))
        elif method == "PLAY":
            conn.sendall(answer(cseq, "Session: %s\r\nRange: npt=0.000-\r\n" % SESSION))
            break
        else:
            conn.sendall(answer(cseq, "Session: %s\r\n" % SESSION))
    else:
        return
    conn.sendall(b"".join(rtp(i, i == 0) for i in range(32)))
    # Every batch repeats the same sequence numbers: FFmpeg's reader over TCP does not mind.
    middle = b"".join(rtp(i, False) for i in range(32, 64))
    while True:
        conn.sendall(middle)


def redirect(conn, mode_args):
    for hop, (_, cseq) in enumerate(requests(conn)):
        with count_lock:
            n = connections
        location = "rtsp://127.0.0.1:%d/hop%d-%d" % (mode_args.port, n, hop)
        conn.sendall(("RTSP/1.0 302 Found\r\nCSeq: %s\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n"
                      % (cseq, location)).encode("latin-1"))


def trickle(conn, mode_args):
    for method, cseq in requests(conn):
        if method == "OPTIONS":
            conn.sendall(answer(cseq, PUBLIC))
            continue
        for byte in answer(cseq, "", sdp(mode_args.port)):
            conn.sendall(bytes([byte]))
            time.sleep(2)
        return


MODES = {"endless-fragment": endless_fragment, "redirect": redirect, "trickle": trickle}


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        global connections
        with count_lock:
            connections += 1
            n = connections
        print("CONNECTION %d" % n, flush=True)
        # No send or read of the test's peer waits for ever.
        self.request.settimeout(60)
        try:
            MODES[self.server.args.mode](self.request, self.server.args)
        except (OSError, socket.timeout):
            pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", choices=sorted(MODES), required=True)
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    args.port = server.server_address[1]
    server.args = args
    print("LISTENING port=%d pid=%d END" % (args.port, os.getpid()), flush=True)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
