#!/usr/bin/python3
"""A whole RAOP audio session for the receiver's end-to-end tests.

From a given source address: ANNOUNCE of a plain ALAC stream (16-bit stereo 44,100 Hz,
4096 samples a packet), SETUP over UDP or interleaved TCP, RECORD, a volume, then the
ALAC packets of an ffmpeg-made file (read as raop_audio_sender.py reads them) paced in
real time, a second and a half ahead as senders send, to the data port the SETUP reply names,
and TEARDOWN. Prints one line per step
("setup 200 <transport>", "record 200", "streamed N", "teardown 200").

With --plist AGENT the session is an AirPlay device's instead, as User-Agent AGENT: GET
/info, pair-setup and pair-verify (the shared secret), a property-list SETUP with a random
72-byte "ekey" and 16-byte "eiv", a property-list SETUP of an ALAC audio stream (type 96,
"audioFormat" 0x40000, whose format line fixes 352 samples a packet), RECORD, then
--seconds of a 440 Hz sine in verbatim ALAC frames of 352 samples over UDP, each packet's
whole 16-byte blocks encrypted with AES-128-CBC under the audio key (the first 16 bytes
of SHA-512 of "ekey" as session key; from version 280 on the first 16 bytes of SHA-512
of session key and shared secret) from the "eiv", and TEARDOWN. Prints "pair-verify
verified", "setup 200", "stream setup 200 DATAPORT", "record 200", "streamed N",
"teardown 200".

Usage: raop_session_sender.py --port P --file ALAC.m4a [--bind ADDR] [--mode udp|tcp]
                              [--volume DB] [--hold S]
       raop_session_sender.py --port P --plist AGENT [--bind ADDR] [--seconds S] [--hold S]
"""
import argparse
import hashlib
import math
import os
import plistlib
import re
import socket
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "..", "..", "tools", "airplay-sender"))
from raop_audio_sender import alac_packets, encrypt, rtp  # noqa: E402
from airplay_pairing import Sender, connect, exchange  # noqa: E402

SDP = ("v=0\r\no=iTunes 1 0 IN IP4 {a}\r\ns=iTunes\r\nc=IN IP4 {a}\r\nt=0 0\r\n"
       "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 AppleLossless\r\n"
       "a=fmtp:96 4096 0 16 40 10 14 2 255 0 0 44100\r\n")


class Rtsp:
    """The sender's RTSP connection: one request at a time, CSeq counted."""

    def __init__(self, host, port, bind):
        self.sock = connect(host, port, bind=bind)
        self.cseq = 0

    agent = "iTunes/12.0"

    def request(self, method, headers=None, body=b"", target="rtsp://127.0.0.1/1"):
        status, reply, _ = self.exchange(method, headers, body, target)
        return status, reply

    def exchange(self, method, headers=None, body=b"", target="rtsp://127.0.0.1/1"):
        self.cseq += 1
        fields = [("CSeq", str(self.cseq)), ("User-Agent", self.agent)] + list((headers or {}).items())
        return exchange(self.sock, method, target, body, fields, "RTSP/1.0")

    def plist(self, value):
        return self.exchange("SETUP", {"Content-Type": "application/x-apple-binary-plist"},
                             plistlib.dumps(value, fmt=plistlib.FMT_BINARY))


def verbatim_alac(samples):
    """A verbatim (uncompressed) ALAC channel-pair frame of interleaved 16-bit samples,
    as long as the stream's configured frame length (no sample count in the header)."""
    bits = [(1, 3), (0, 4), (0, 12), (0, 1), (0, 2), (1, 1)]
    bits += [(s & 0xFFFF, 16) for s in samples]
    bits.append((7, 3))
    value, count = 0, 0
    for v, n in bits:
        value = value << n | v
        count += n
    pad = -count % 8
    return (value << pad).to_bytes((count + pad) // 8, "big")


def plist_session(args):
    """The AirPlay device's audio session of --plist; its exit status."""
    rtsp = Rtsp(args.host, args.port, args.bind)
    rtsp.agent = args.plist
    status, _, body = rtsp.exchange("GET", target="/info")
    pk = plistlib.loads(body)["pk"]
    sender = Sender()
    rtsp.exchange("POST", {"Content-Type": "application/octet-stream"}, sender.ed_public(), "/pair-setup")
    status, _, reply = rtsp.exchange("POST", {"Content-Type": "application/octet-stream"}, sender.step1_body(),
                                     "/pair-verify")
    verified, shared, step2 = sender.step2_body(reply, pk)
    rtsp.exchange("POST", {"Content-Type": "application/octet-stream"}, step2, "/pair-verify")
    print("pair-verify %s" % ("verified" if verified else "refused"), flush=True)
    ekey, eiv = os.urandom(72), os.urandom(16)
    status, _, _ = rtsp.plist({"ekey": ekey, "eiv": eiv, "name": "Lumora Audio"})
    print("setup %d" % status, flush=True)
    control = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    control.bind((args.bind, 0))
    status, _, body = rtsp.plist({"streams": [{"type": 96, "audioFormat": 0x40000,
                                               "controlPort": control.getsockname()[1]}]})
    streams = plistlib.loads(body).get("streams", []) if status == 200 and body else []
    data_port = streams[0].get("dataPort", 0) if streams else 0
    print("stream setup %d %d" % (status, data_port), flush=True)
    if status != 200 or not data_port:
        return 1
    status, _ = rtsp.request("RECORD")
    print("record %d" % status, flush=True)

    match = re.match(r"AirPlay/(\d+(\.\d*)?)", args.plist)
    version = float(match.group(1)) if match else 0.0
    sha = lambda b: hashlib.sha512(b).digest()[:16]
    key = sha(ekey)
    if version >= 280:
        key = sha(key + shared)
    data = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    data.bind((args.bind, 0))
    packets = int(args.seconds * 44100 / 352)
    start = time.monotonic()
    for i in range(packets):
        samples = []
        for n in range(i * 352, (i + 1) * 352):
            v = int(round(12000 * math.sin(2 * math.pi * 440 * n / 44100)))
            samples += [v, v]
        delay = start + i * 352 / 44100 - 1.5 - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        data.sendto(rtp(i, i * 352, encrypt(verbatim_alac(samples), key, eiv), i == 0), (args.host, data_port))
    print("streamed %d" % packets, flush=True)
    time.sleep(args.hold)
    status, _ = rtsp.request("TEARDOWN")
    print("teardown %d" % status, flush=True)
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--file")
    ap.add_argument("--plist", metavar="AGENT")
    ap.add_argument("--seconds", type=float, default=1.0)
    ap.add_argument("--mode", choices=["udp", "tcp"], default="udp")
    ap.add_argument("--volume", type=float)
    ap.add_argument("--hold", type=float, default=0, help="seconds to stay after the last packet")
    args = ap.parse_args()
    if args.plist:
        return plist_session(args)

    packets = alac_packets(args.file)
    rtsp = Rtsp(args.host, args.port, args.bind)
    status, _ = rtsp.request("ANNOUNCE", {"Content-Type": "application/sdp"}, SDP.format(a=args.bind).encode())
    print("announce %d" % status, flush=True)
    control = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    control.bind((args.bind, 0))
    if args.mode == "udp":
        transport = "RTP/AVP/UDP;unicast;interleaved=0-1;mode=record;control_port=%d;timing_port=%d" % (
            control.getsockname()[1], control.getsockname()[1])
    else:
        transport = "RTP/AVP/TCP;unicast;interleaved=0-1;mode=record"
    status, reply = rtsp.request("SETUP", {"Transport": transport})
    print("setup %d %s" % (status, reply.get("transport", "")), flush=True)
    if status != 200:
        return 1
    fields = dict(f.split("=", 1) for f in reply["transport"].split(";") if "=" in f)
    data_port = int(fields["server_port"])
    status, _ = rtsp.request("RECORD", {"Range": "npt=0-", "Session": "1",
                                        "RTP-Info": "seq=0;rtptime=0"})
    print("record %d" % status, flush=True)
    if args.volume is not None:
        status, _ = rtsp.request("SET_PARAMETER", {"Content-Type": "text/parameters", "Session": "1"},
                                 ("volume: %f\r\n" % args.volume).encode())
        print("volume %d" % status, flush=True)

    if args.mode == "udp":
        data = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        data.bind((args.bind, 0))
        send = lambda p: data.sendto(p, (args.host, data_port))
    else:
        stream = socket.create_connection((args.host, data_port), source_address=(args.bind, 0))
        send = lambda p: stream.sendall(b"$\x00" + len(p).to_bytes(2, "big") + p)
    start = time.monotonic()
    for i, frame in enumerate(packets):
        delay = start + i * 4096 / 44100 - 1.5 - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        send(rtp(i, i * 4096, frame, i == 0))
    print("streamed %d" % len(packets), flush=True)
    time.sleep(args.hold)
    status, _ = rtsp.request("TEARDOWN", {"Session": "1"})
    print("teardown %d" % status, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
