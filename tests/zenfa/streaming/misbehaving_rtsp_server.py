#!/usr/bin/python3
"""An RTSP server for the pull player's tests that misbehaves the way a broken or
hostile source on the classroom network can. One behaviour per run (--mode):
  endless-fragment  answers OPTIONS, DESCRIBE (H.264 with its parameter sets), SETUP
                    (interleaved TCP) and PLAY as a camera would, then sends one H.264
                    fragmentation unit that never ends: an FU-A start, then middle
                    fragments for ever, all of one time stamp and none with the marker
  redirect          answers every request "302 Found" with a Location naming another
                    path of itself
  sections          describes a sound section and then --sections - 1 H.264 sections,
                    each announcing the parameter sets of --file (a thousand make a
                    description of about 200 KB; with --first-video the first of them is
                    of that encoding instead), answers every SETUP on the interleaved
                    channels asked for, and streams --file (as --mode file does) on the
                    channels of the first section set up, or nothing with --first-video
  huge-description  answers OPTIONS, then DESCRIBE with a Content-Length of --length
                    bytes, and sends them: a description whose lines after its first video
                    section are attributes of it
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
END" once it listens, "CONNECTION <n>" as it accepts its n-th connection, "PATH <n>
<path>" with the path of the n-th connection's first request and "SETUP <n> <path>" for each
SETUP the n-th connection sends.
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
# What the thread serving a connection knows of it: its count (.number), and whether the
# path of its first request was printed (.path_printed).
this_connection = threading.local()


class Request:
    def __init__(self, head):
        lines = head.decode("latin-1").split("\r\n")
        words = lines[0].split(" ")
        self.method = words[0]
        self.path = "/" + words[1].split("/", 3)[3] if len(words) > 1 and words[1].count("/") >= 3 else "/"
        self.headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers[name.strip().lower()] = value.strip()
        self.cseq = self.headers.get("cseq", "0")


def requests(conn):
    """Each request as it comes (a body is not read); ends when the client goes. The path
    of a connection's first request is printed."""
    pending = b""
    while True:
        while b"\r\n\r\n" not in pending:
            data = conn.recv(65536)
            if not data:
                return
            pending += data
        head, _, pending = pending.partition(b"\r\n\r\n")
        request = Request(head)
        if not this_connection.path_printed:
            print("PATH %d %s" % (this_connection.number, request.path), flush=True)
            this_connection.path_printed = True
        yield request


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


def packet(seq, timestamp, payload, marker=False, channel=0):
    """One interleaved RTP packet, payload type 96."""
    body = struct.pack("!BBHII", 0x80, 96 | (0x80 if marker else 0), seq & 0xFFFF, timestamp & 0xFFFFFFFF,
                       0x1234ABCD) + payload
    return b"$" + bytes([channel]) + struct.pack("!H", len(body)) + body


def rtp(seq, first):
    """No marker; an FU-A of an IDR slice (FU indicator 7c), starting (85) or in the middle (05)."""
    return packet(seq, 90000, bytes([0x7C, 0x85 if first else 0x05]) + bytes([0xA5]) * FRAGMENT)


def play(conn, mode_args, description):
    """Answers the requests up to PLAY, each SETUP on the interleaved channels it asks for
    (0-1 when it names none). The channel of the first SETUP; None when the client went
    before PLAY."""
    channel = None
    for request in requests(conn):
        cseq = request.cseq
        if request.method == "OPTIONS":
            conn.sendall(answer(cseq, PUBLIC))
        elif request.method == "DESCRIBE":
            base = "rtsp://127.0.0.1:%d/endless/" % mode_args.port
            conn.sendall(answer(cseq, "Content-Base: %s\r\n" % base, description))
        elif request.method == "SETUP":
            print("SETUP %d %s" % (this_connection.number, request.path), flush=True)
            asked = re.search(r"interleaved=(\d+)-(\d+)", request.headers.get("transport", ""))
            pair = (int(asked.group(1)), int(asked.group(2))) if asked else (0, 1)
            if channel is None:
                channel = pair[0]
            conn.sendall(answer(cseq, "Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d\r\nSession: %s\r\n"
                                % (pair[0], pair[1], SESSION)))
        elif request.method == "PLAY":
            conn.sendall(answer(cseq, "Session: %s\r\nRange: npt=0.000-\r\n" % SESSION))
            return channel if channel is not None else 0
        else:
            conn.sendall(answer(cseq, "Session: %s\r\n" % SESSION))
    return None


def endless_fragment(conn, mode_args):
    if play(conn, mode_args, sdp(mode_args.port)) is None:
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


def file_units(mode_args):
    """The NAL units of --file, its first SPS and its first PPS."""
    with open(mode_args.file, "rb") as f:
        units = nal_units(f.read())
    return units, next(u for u in units if u[0] & 31 == 7), next(u for u in units if u[0] & 31 == 8)


def stream_file(conn, mode_args):
    units, sps, pps = file_units(mode_args)
    announced = not mode_args.in_band
    description = sdp(mode_args.port, base64.b64encode(sps).decode() if announced else "",
                      base64.b64encode(pps).decode(), sps[1:4].hex())
    channel = play(conn, mode_args, description)
    if channel is not None:
        send_pictures(conn, mode_args, units, channel)


def send_pictures(conn, mode_args, units, channel):
    """The pictures of units over and over, FU-A fragmented, on an interleaved channel."""
    seq, timestamp = 0, 0
    step = 90000 // mode_args.fps if mode_args.fps else 3000
    start = time.monotonic()
    sent = 0
    while True:
        for picture in pictures(units):
            payloads = [p for unit in picture for p in fragments(unit)]
            out = []
            for i, payload in enumerate(payloads):
                out.append(packet(seq, timestamp, payload, i == len(payloads) - 1, channel))
                seq += 1
            conn.sendall(b"".join(out))
            timestamp += step
            sent += 1
            if mode_args.fps:
                time.sleep(max(0.0, start + sent / mode_args.fps - time.monotonic()))


def sections(conn, mode_args):
    units, sps, pps = file_units(mode_args)
    sets = "%s,%s" % (base64.b64encode(sps).decode(), base64.b64encode(pps).decode())
    description = ("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=sections\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
                   "a=control:*\r\nm=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:stream=0\r\n")
    if mode_args.first_video:
        description += ("m=video 0 RTP/AVP 97\r\na=rtpmap:97 %s/90000\r\na=control:stream=1\r\n"
                        % mode_args.first_video)
    for i in range(2 if mode_args.first_video else 1, mode_args.sections):
        description += ("m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                        "a=fmtp:96 packetization-mode=1;profile-level-id=%s;sprop-parameter-sets=%s\r\n"
                        "a=control:stream=%d\r\n" % (sps[1:4].hex(), sets, i))
    channel = play(conn, mode_args, description)
    if channel is None:
        return
    if not mode_args.first_video:
        send_pictures(conn, mode_args, units, channel)
    # Nothing of another encoding to send: the stream stays silent until the client goes.
    for _ in requests(conn):
        pass


def huge_description(conn, mode_args):
    for request in requests(conn):
        if request.method != "DESCRIBE":
            conn.sendall(answer(request.cseq, PUBLIC))
            continue
        head = ("RTSP/1.0 200 OK\r\nCSeq: %s\r\nContent-Type: application/sdp\r\nContent-Length: %d\r\n\r\n"
                % (request.cseq, mode_args.length))
        conn.sendall(head.encode("latin-1"))
        body = sdp(mode_args.port).encode("latin-1")
        line = b"a=x-filler:" + b"f" * 1011 + b"\r\n"
        chunk = memoryview(line * 4096)
        conn.sendall(body[:mode_args.length])
        left = mode_args.length - min(len(body), mode_args.length)
        while left > 0:
            conn.sendall(chunk[:left])
            left -= min(len(chunk), left)
        print("DESCRIBED %d" % mode_args.length, flush=True)


def redirect(conn, mode_args):
    for hop, request in enumerate(requests(conn)):
        cseq = request.cseq
        with count_lock:
            n = connections
        location = "rtsp://127.0.0.1:%d/hop%d-%d" % (mode_args.port, n, hop)
        conn.sendall(("RTSP/1.0 302 Found\r\nCSeq: %s\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n"
                      % (cseq, location)).encode("latin-1"))


def trickle(conn, mode_args):
    for request in requests(conn):
        if request.method == "OPTIONS":
            conn.sendall(answer(request.cseq, PUBLIC))
            continue
        for byte in answer(request.cseq, "", sdp(mode_args.port)):
            conn.sendall(bytes([byte]))
            time.sleep(2)
        return


MODES = {"endless-fragment": endless_fragment, "redirect": redirect, "trickle": trickle, "file": stream_file,
         "sections": sections, "huge-description": huge_description}


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        global connections
        with count_lock:
            connections += 1
            n = connections
        print("CONNECTION %d" % n, flush=True)
        this_connection.number = n
        this_connection.path_printed = False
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
    ap.add_argument("--sections", type=int, default=1000, help="media sections of --mode sections")
    ap.add_argument("--first-video", default="", help="--mode sections: the encoding of the first video section, "
                    "announced without parameters (H264 and its parameter sets when empty)")
    ap.add_argument("--length", type=int, default=1000000000, help="bytes of the description of --mode huge-description")
    args = ap.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    args.port = server.server_address[1]
    server.args = args
    print("LISTENING port=%d pid=%d END" % (args.port, os.getpid()), flush=True)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
