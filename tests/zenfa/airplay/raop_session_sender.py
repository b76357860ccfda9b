#!/usr/bin/python3
"""A whole RAOP audio session for the receiver's end-to-end tests.

From a given source address: ANNOUNCE of a plain ALAC stream (16-bit stereo 44,100 Hz,
4096 samples a packet), SETUP over UDP or interleaved TCP, RECORD, a volume, then the
ALAC packets of an ffmpeg-made file (read as raop_audio_sender.py reads them) paced in
real time, a second and a half ahead as senders send, to the data port the SETUP reply names,
and TEARDOWN. Prints one line per step
("setup 200 <transport>", "record 200", "streamed N", "teardown 200").

Usage: raop_session_sender.py --port P --file ALAC.m4a [--bind ADDR] [--mode udp|tcp]
                              [--volume DB] [--hold S]
"""
import argparse
import os
import socket
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "..", "..", "tools", "airplay-sender"))
from raop_audio_sender import alac_packets, rtp  # noqa: E402
from airplay_pairing import connect, exchange  # noqa: E402

SDP = ("v=0\r\no=iTunes 1 0 IN IP4 {a}\r\ns=iTunes\r\nc=IN IP4 {a}\r\nt=0 0\r\n"
       "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 AppleLossless\r\n"
       "a=fmtp:96 4096 0 16 40 10 14 2 255 0 0 44100\r\n")


class Rtsp:
    """The sender's RTSP connection: one request at a time, CSeq counted."""

    def __init__(self, host, port, bind):
        self.sock = connect(host, port, bind=bind)
        self.cseq = 0

    def request(self, method, headers=None, body=b""):
        self.cseq += 1
        fields = [("CSeq", str(self.cseq)), ("User-Agent", "iTunes/12.0")] + list((headers or {}).items())
        status, reply, _ = exchange(self.sock, method, "rtsp://127.0.0.1/1", body, fields, "RTSP/1.0")
        return status, reply


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--file", required=True)
    ap.add_argument("--mode", choices=["udp", "tcp"], default="udp")
    ap.add_argument("--volume", type=float)
    ap.add_argument("--hold", type=float, default=0, help="seconds to stay after the last packet")
    args = ap.parse_args()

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
