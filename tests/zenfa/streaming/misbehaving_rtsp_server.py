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
  file              answers as a camera would, announcing the first SPS and PPS of the
                    Annex-B H.264 file --file, then streams that file's pictures over and
                    over, each under a time stamp of its own and FU-A fragmented, --fps
                    pictures a second (0: as fast as the pull reads); a picture is a slice
                    and the parameter sets and SEI before it (one slice a picture, as x264
                    and the tests' hand-built streams write them). Made for pictures that
                    a pull must refuse (a side of 16000); with --in-band the description
                    announces no parameter sets, which then come in the stream alone
Listens on 127.0.0.1:--port (0 picks a free port). Prints "LISTENING port=<n> pid=<pid>
END" once it listens and "CONNECTION <n>" as it accepts its n-th connection.
"""
import argparse
import base64
import os
import re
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


def sdp(port, sps=SPS, pps=PPS, profile="42C00D"):
    """The description; no parameter sets announced when sps is empty."""
    sets = ";sprop-parameter-sets=%s,%s" % (sps, pps) if sps else ""
    return ("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=endless\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
            "a=control:*\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
            "a=fmtp:96 packetization-mode=1;profile-level-id=%s%s\r\n"
            "a=control:stream=0\r\n" % (profile, sets))


def packet(seq, timestamp, payload, marker=False):
    """One interleaved RTP packet on channel 0, payload type 96."""
    body = struct.pack("!BBHII", 0x80, 96 | (0x80 if marker else 0), seq & 0xFFFF, timestamp & 0xFFFFFFFF,
                       0x1234ABCD) + payload
    return b"$\x00" + struct.pack("!H", len(body)) + body


def rtp(seq, first):
    """No marker; an FU-A of an IDR slice (FU indicator 7c), starting (85) or in the middle (05)."""
    return packet(seq, 90000, bytes([0x7C, 0x85 if first else 0x05]) + bytes([0xA5]) * FRAGMENT)


def play(conn, mode_args, description):
    """Answers the requests up to PLAY; False when the client went before it."""
    for method, cseq in requests(conn):
        if method == "OPTIONS":
            conn.sendall(answer(cseq, PUBLIC))
        elif method == "DESCRIBE":
            base = "rtsp://127.0.0.1:%d/endless/" % mode_args.port
            conn.sendall(answer(cseq, "Content-Base: %s\r\n" % base, description))
        elif method == "SETUP":
            conn.sendall(answer(cseq, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: %s\r\n" % SESSION))
        elif method == "PLAY":
            conn.sendall(answer(cseq, "Session: %s\r\nRange: npt=0.000-\r\n" % SESSION))
            return True
        else:
            conn.sendall(answer(cseq, "Session: %s\r\n" % SESSION))
    return False


def endless_fragment(conn, mode_args):
    if not play(conn, mode_args, sdp(mode_args.port)):
        return
    conn.sendall(b"".join(rtp(i, i == 0) for i in range(32)))
    # Every batch repeats the same sequence numbers: FFmpeg's reader over TCP does not mind.
    middle = b"".join(rtp(i, False) for i in range(32, 64))
    while True:
        conn.sendall(middle)


def nal_units(data):
    """The NAL units of Annex-B bytes, without their start codes."""
    starts = [m.end() for m in re.finditer(b"\x00\x00\x01", data)]
    units = []
    for i, start in enumerate(starts):
        end = starts[i + 1] - 3 if i + 1 < len(starts) else len(data)
        units.append(data[start:end].rstrip(b"\x00"))
    return [u for u in units if u]


def pictures(units):
    """Each slice with the units before it."""
    out, pending = [], []
    for unit in units:
        pending.append(unit)
        if unit[0] & 31 in (1, 5):
            out.append(pending)
            pending = []
    return out


def fragments(unit):
    """A NAL unit as RTP payloads: whole when it fits, else FU-A fragments."""
    if len(unit) <= FRAGMENT:
        return [unit]
    indicator, kind = unit[0] & 0xE0 | 28, unit[0] & 31
    body = unit[1:]
    pieces = [body[at:at + FRAGMENT] for at in range(0, len(body), FRAGMENT)]
    return [bytes([indicator, kind | (0x80 if i == 0 else 0) | (0x40 if i == len(pieces) - 1 else 0)]) + piece
            for i, piece in enumerate(pieces)]


def stream_file(conn, mode_args):
    with open(mode_args.file, "rb") as f:
        units = nal_units(f.read())
    sps = next(u for u in units if u[0] & 31 == 7)
    pps = next(u for u in units if u[0] & 31 == 8)
    announced = not mode_args.in_band
    description = sdp(mode_args.port, base64.b64encode(sps).decode() if announced else "",
                      base64.b64encode(pps).decode(), sps[1:4].hex())
    if not play(conn, mode_args, description):
        return
    seq, timestamp = 0, 0
    step = 90000 // mode_args.fps if mode_args.fps else 3000
    start = time.monotonic()
    sent = 0
    while True:
        for picture in pictures(units):
            payloads = [p for unit in picture for p in fragments(unit)]
            out = []
            for i, payload in enumerate(payloads):
                out.append(packet(seq, timestamp, payload, i == len(payloads) - 1))
                seq += 1
            conn.sendall(b"".join(out))
            timestamp += step
            sent += 1
            if mode_args.fps:
                time.sleep(max(0.0, start + sent / mode_args.fps - time.monotonic()))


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


MODES = {"endless-fragment": endless_fragment, "redirect": redirect, "trickle": trickle, "file": stream_file}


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
    ap.add_argument("--file", help="the Annex-B H.264 file of --mode file")
    ap.add_argument("--fps", type=int, default=0, help="pictures a second of --mode file, 0: as fast as read")
    ap.add_argument("--in-band", action="store_true", help="--mode file announces no parameter sets")
    args = ap.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    args.port = server.server_address[1]
    server.args = args
    print("LISTENING port=%d pid=%d END" % (args.port, os.getpid()), flush=True)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
