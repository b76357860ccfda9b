#!/usr/bin/python3
"""A test AirPlay mirroring sender: sends an H.264 clip to a receiver's mirroring port.

Usage: airplay_sender.py CLIP --port P [--host H] [--mode stream|rtp] [--key HEX --iv HEX]
                         [--fps N] [--frames N] [--hold S] [--bind ADDR]
                         [--audio ADTS [--audio-oversize N]] [--unread N]
       airplay_sender.py CLIP [--then CLIP]... --session [--raop-port P] [--port P] [--name NAME]
                         [--agent AGENT] [--stream-id N] [--pair-verify good|reverse]
                         [--fps N] [--frames N] [--hold S] [--teardown] [--teardown-file F]

CLIP is an MP4 file with one H.264 track, as ffmpeg makes it, for example
  ffmpeg -f lavfi -i testsrc2=s=1280x720:r=30 -t 4 -c:v libx264 -g 30 clip.mp4
Its codec configuration (the avcC record) and its frames (AVCC: 4-byte big-endian NAL
unit lengths) are read from the file itself.

Modes:
  stream  the mirroring stream of port 7100: each frame a 128-byte header (u32
          little-endian payload size, payload type: 1 the avcC record, 0 a video frame)
          and its payload. The avcC record goes first and in the clear; frames follow.
  rtp     interleaved "$" frames on channel 0 ("$", 0, u16 big-endian length) carrying
          RTP packets (payload type 96, 90 kHz, one NAL unit per packet or FU-A
          fragments of at most 1400 bytes; SPS and PPS before every key frame).

With --key and --iv (16 bytes each, hexadecimal) every video byte is encrypted with
AES-128 in counter mode, one keystream over the whole stream in order: the frames of
the stream mode, or the whole RTP packet (its header included) in rtp mode.

--session runs a whole sender session first, on the receiver's RTSP port (--raop-port,
5000 by default) as a device does: GET /info (the device key "pk"), pair-setup,
pair-verify (the receiver's signature checked against "pk"; with "reverse" the sender
signs the keys in the wrong order, which the receiver must take for a failed
verification), SETUP with a random 72-byte "ekey", a random 16-byte "eiv" and "name",
SETUP of a mirroring stream (type 110) with its "streamConnectionID", RECORD and
SET_PARAMETER of the volume. From then on, until TEARDOWN, the session keeps itself alive
as a device does, with "POST /feedback" every 2 seconds, also while its screen is still
(after the last frame, while it holds). The stream goes to the data port the receiver answered
(--port overrides it), encrypted under the key the receiver derives: session key = the
first 16 bytes of SHA-512 of "ekey"; from User-Agent version 230 on the base key is the
first 16 bytes of SHA-512(session key || pair-verify shared secret), before that the
session key; stream key and IV = the first 16 bytes of SHA-512("AirPlayStreamKey<id>" ||
base) and SHA-512("AirPlayStreamIV<id>" || base). --agent sets the User-Agent
("AirPlay/320.20" by default). With --teardown the hold ends with TEARDOWN of the
mirroring stream on the RTSP connection; the sender then closes both connections (with
--teardown-file, once that file is gone again, so a test can look at what TEARDOWN alone
did).

With --audio (rtp mode, as on a sender's RAOP connection) the AAC frames of an ADTS file
(as ffmpeg writes one, for example
  ffmpeg -f lavfi -i sine=f=1000:r=48000:d=5 -ac 2 -c:a aac -f adts tone.aac)
go out beside the video, their ADTS headers stripped, each in a "$" frame on channel 2
after a 16-byte header of zeros, paced at 1024 samples of 48,000 Hz a frame and, as
senders do, ahead of time (a second and a half); --audio-oversize N sends one more
frame of N bytes (a frame padded with zeros) after the first 120 frames.
"audio sent FRAMES" is printed once the last one is out. --bind sends from that address
(every connection of the run).

--unread N plays a sender that stops reading: after the last frame it prints "unread",
then sends N requests (GET /info) on the stream's connection without reading a single
answer, and prints "unread sent" once they are all out (or "unread closed" when the
receiver closed the connection first).

--then CLIP (repeatable) streams another clip after the last frame, on the same stream,
as a device does when its screen turns: in stream mode its avcC record goes first as a
type-1 frame (in the clear), in rtp mode its SPS and PPS go before its key frames.

--fps paces the frames (0, the default, sends them as fast as the socket takes them);
--frames sends only the first N of each clip; --hold keeps the connections open after the last frame
until the receiver closes the mirroring connection, --teardown-file F exists, or S
seconds pass, and prints "received HEX" for whatever the receiver sends on the stream's
connection meanwhile (its session-closed message, for one).

Prints one line per step of a session ("info", "pair-setup", "pair-verify verified",
"pair-verify done" or "pair-verify refused" when the receiver answered "Connection:
close", "setup STATUS", "stream setup STATUS PORT", "record STATUS", "volume STATUS"),
then "sent FRAMES BYTES" once the last frame is out, "teardown STATUS" and "closed" when
the connections end. A refused step ends the run with status 3 after its line.
"""
import argparse
import hashlib
import os
import plistlib
import random
import re
import select
import socket
import struct
import sys
import threading
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from airplay_pairing import Sender, connect, exchange


def boxes(data, start, end):
    """(type, payload start, payload end) of each box between start and end."""
    pos = start
    while pos + 8 <= end:
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        header = 8
        if size == 1:
            size = struct.unpack(">Q", data[pos + 8:pos + 16])[0]
            header = 16
        elif size == 0:
            size = end - pos
        if size < header or pos + size > end:
            raise ValueError("broken box %r at %d" % (kind, pos))
        yield kind.decode("latin-1"), pos + header, pos + size
        pos += size


def find(data, start, end, path):
    for kind, s, e in boxes(data, start, end):
        if kind == path[0]:
            return (s, e) if len(path) == 1 else find(data, s, e, path[1:])
    return None


def read_clip(path):
    """(avcC record, [frame bytes], [key frame flags]) of the clip's first video track."""
    data = open(path, "rb").read()
    moov = find(data, 0, len(data), ["moov"])
    for kind, s, e in boxes(data, *moov):
        if kind != "trak":
            continue
        stbl = find(data, s, e, ["mdia", "minf", "stbl"])
        stsd = find(data, *stbl, ["stsd"])
        # stsd: version/flags, entry count, then sample entries.
        entries = list(boxes(data, stsd[0] + 8, stsd[1]))
        if not entries or entries[0][0] not in ("avc1", "avc3"):
            continue
        # A visual sample entry has 78 bytes before its own boxes.
        avcc = find(data, entries[0][1] + 78, entries[0][2], ["avcC"])
        record = data[avcc[0]:avcc[1]]
        stsz = find(data, *stbl, ["stsz"])
        fixed, count = struct.unpack(">II", data[stsz[0] + 4:stsz[0] + 12])
        sizes = [fixed] * count if fixed else list(struct.unpack(">%dI" % count, data[stsz[0] + 12:stsz[0] + 12 + 4 * count]))
        stco = find(data, *stbl, ["stco"])
        if stco:
            n = struct.unpack(">I", data[stco[0] + 4:stco[0] + 8])[0]
            offsets = list(struct.unpack(">%dI" % n, data[stco[0] + 8:stco[0] + 8 + 4 * n]))
        else:
            co64 = find(data, *stbl, ["co64"])
            n = struct.unpack(">I", data[co64[0] + 4:co64[0] + 8])[0]
            offsets = list(struct.unpack(">%dQ" % n, data[co64[0] + 8:co64[0] + 8 + 8 * n]))
        stsc = find(data, *stbl, ["stsc"])
        n = struct.unpack(">I", data[stsc[0] + 4:stsc[0] + 8])[0]
        runs = [struct.unpack(">III", data[stsc[0] + 8 + 12 * i:stsc[0] + 20 + 12 * i]) for i in range(n)]
        frames = []
        sample = 0
        for chunk in range(len(offsets)):
            per_chunk = 0
            for first, samples, _ in runs:
                if first - 1 <= chunk:
                    per_chunk = samples
            pos = offsets[chunk]
            for _ in range(per_chunk):
                if sample >= count:
                    break
                frames.append(data[pos:pos + sizes[sample]])
                pos += sizes[sample]
                sample += 1
        stss = find(data, *stbl, ["stss"])
        if stss:
            n = struct.unpack(">I", data[stss[0] + 4:stss[0] + 8])[0]
            sync = set(struct.unpack(">%dI" % n, data[stss[0] + 8:stss[0] + 8 + 4 * n]))
            keys = [(i + 1) in sync for i in range(len(frames))]
        else:
            keys = [True] * len(frames)
        return record, frames, keys
    raise ValueError("no H.264 track in " + path)


def parameter_sets(record):
    """The SPS and PPS NAL units of an avcC record."""
    units = []
    pos = 5
    count = record[pos] & 0x1F
    pos += 1
    for _ in range(count):
        n = struct.unpack(">H", record[pos:pos + 2])[0]
        units.append(record[pos + 2:pos + 2 + n])
        pos += 2 + n
    count = record[pos]
    pos += 1
    for _ in range(count):
        n = struct.unpack(">H", record[pos:pos + 2])[0]
        units.append(record[pos + 2:pos + 2 + n])
        pos += 2 + n
    return units


def nal_units(frame):
    pos = 0
    while pos + 4 <= len(frame):
        n = struct.unpack(">I", frame[pos:pos + 4])[0]
        yield frame[pos + 4:pos + 4 + n]
        pos += 4 + n


class RtpPacker:
    MAX_PAYLOAD = 1400

    def __init__(self):
        self.sequence = 0
        self.ssrc = 0x4C554D4F

    def packet(self, payload, timestamp, marker):
        header = struct.pack(">BBHII", 0x80, (0x80 if marker else 0) | 96, self.sequence, timestamp, self.ssrc)
        self.sequence = (self.sequence + 1) & 0xFFFF
        return header + payload

    def frame(self, units, timestamp):
        packets = []
        for i, unit in enumerate(units):
            last = i == len(units) - 1
            if len(unit) <= self.MAX_PAYLOAD:
                packets.append(self.packet(unit, timestamp, last))
                continue
            indicator = (unit[0] & 0xE0) | 28
            body = unit[1:]
            pos = 0
            while pos < len(body):
                piece = body[pos:pos + self.MAX_PAYLOAD - 2]
                start = pos == 0
                pos += len(piece)
                end = pos >= len(body)
                fu = (0x80 if start else 0) | (0x40 if end else 0) | (unit[0] & 0x1F)
                packets.append(self.packet(bytes([indicator, fu]) + piece, timestamp, last and end))
        return packets


def adts_frames(path):
    """The raw AAC frames of an ADTS file, headers stripped."""
    data = open(path, "rb").read()
    frames = []
    pos = 0
    while pos + 7 <= len(data):
        if data[pos] != 0xFF or data[pos + 1] & 0xF0 != 0xF0:
            raise ValueError("no ADTS frame at %d" % pos)
        header = 7 if data[pos + 1] & 1 else 9
        length = ((data[pos + 3] & 3) << 11) | (data[pos + 4] << 3) | (data[pos + 5] >> 5)
        frames.append(data[pos + header:pos + length])
        pos += length
    return frames


def send_audio(sock, lock, frames, oversize, start):
    """AAC frames in "$" channel-2 frames, paced at 1024 samples of 48 kHz each."""
    if oversize:
        at = min(120, len(frames))
        frames = frames[:at] + [frames[0] + bytes(oversize - len(frames[0]))] + frames[at:]
    try:
        for i, frame in enumerate(frames):
            delay = start + i * 1024 / 48000 - 1.5 - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            payload = bytes(16) + frame
            with lock:
                sock.sendall(b"$\x02" + struct.pack(">H", len(payload)) + payload)
    except OSError:
        return  # the receiver closed the connection
    say("audio sent %d" % len(frames))


def say(text):
    print(text, flush=True)


class Refused(Exception):
    pass


class RaopSession:
    """The sender's RTSP connection to the receiver: one request at a time, CSeq counted."""

    PLIST = "application/x-apple-binary-plist"

    KEEP_ALIVE_SECONDS = 2

    def __init__(self, host, port, agent, bind=None):
        self.sock = connect(host, port, bind=bind)
        self.agent = agent
        self.cseq = 0
        self.url = "rtsp://%s/%d" % (host, random.getrandbits(32))
        self.lock = threading.Lock()  # one request at a time, the keep-alive's among them
        self.keeping = threading.Event()
        self.keeper = None

    def request(self, method, target=None, body=b"", content_type=None):
        with self.lock:
            self.cseq += 1
            headers = [("CSeq", str(self.cseq)), ("User-Agent", self.agent)]
            if content_type:
                headers.append(("Content-Type", content_type))
            return exchange(self.sock, method, target or self.url, body, headers, "RTSP/1.0")

    def keep_alive(self):
        """Sends "POST /feedback" every few seconds until stop_keeping_alive."""
        def run():
            while not self.keeping.wait(self.KEEP_ALIVE_SECONDS):
                try:
                    self.request("POST", "/feedback")
                except (ConnectionError, OSError):
                    return  # the receiver closed the session
        self.keeper = threading.Thread(target=run, daemon=True)
        self.keeper.start()

    def stop_keeping_alive(self):
        self.keeping.set()
        if self.keeper:
            self.keeper.join()

    def plist(self, method, value):
        return self.request(method, body=plistlib.dumps(value, fmt=plistlib.FMT_BINARY), content_type=self.PLIST)

    def close(self):
        self.sock.close()


def sender_version(agent):
    match = re.match(r"AirPlay/(\d+(\.\d*)?)", agent)
    return float(match.group(1)) if match else 0.0


def stream_keys(ekey, shared, stream_id, version):
    """The mirroring stream's key and IV, derived as the receiver derives them."""
    sha = lambda b: hashlib.sha512(b).digest()[:16]
    session = sha(ekey)
    base = sha(session + shared) if version >= 230 else session
    return sha(b"AirPlayStreamKey%d" % stream_id + base), sha(b"AirPlayStreamIV%d" % stream_id + base)


def check(step, status):
    say("%s %d" % (step, status))
    if status != 200:
        raise Refused(step)


def open_session(args):
    """Runs the session up to the volume: (session, data port, stream key, stream IV)."""
    session = RaopSession(args.host, args.raop_port, args.agent, args.bind)
    status, _, body = session.request("GET", "/info")
    if status != 200:
        check("info", status)
    pk = plistlib.loads(body)["pk"]
    say("info")
    sender = Sender()
    status, _, body = session.request("POST", "/pair-setup", sender.ed_public())
    if status != 200 or body != pk:
        say("pair-setup answered %d with another key" % status)
        raise Refused("pair-setup")
    say("pair-setup")
    status, _, reply = session.request("POST", "/pair-verify", sender.step1_body())
    verified, shared, step2 = sender.step2_body(reply, pk, reverse=args.pair_verify == "reverse")
    if status != 200 or not verified:
        say("pair-verify answered %d with a signature that does not verify" % status)
        raise Refused("pair-verify")
    say("pair-verify verified")
    status, fields, _ = session.request("POST", "/pair-verify", step2)
    say("pair-verify " + ("refused" if fields.get("connection", "").lower() == "close" else "done"))
    ekey, eiv = os.urandom(72), os.urandom(16)
    status, _, _ = session.plist("SETUP", {"ekey": ekey, "eiv": eiv, "name": args.name,
                                           "deviceID": "02:4C:55:4D:4F:52", "timingProtocol": "None"})
    check("setup", status)
    stream_id = args.stream_id if args.stream_id is not None else random.getrandbits(63)
    status, _, body = session.plist("SETUP", {"streams": [{"type": 110, "streamConnectionID": stream_id}]})
    streams = plistlib.loads(body).get("streams", []) if status == 200 and body else []
    data_port = streams[0].get("dataPort", 0) if streams else 0
    say("stream setup %d %d" % (status, data_port))
    if status != 200 or not data_port:
        raise Refused("stream setup")
    check("record", session.request("RECORD")[0])
    check("volume", session.request("SET_PARAMETER", body=b"volume: -11.250000\r\n",
                                     content_type="text/parameters")[0])
    key, iv = stream_keys(ekey, shared, stream_id, sender_version(args.agent))
    session.keep_alive()
    return session, args.port or data_port, key, iv


def hold(sock, seconds, trigger, present=True):
    """Keeps the connection open until the receiver closes it, the trigger file exists (or,
    with present False, no longer exists) or the time has passed."""
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or (trigger and os.path.exists(trigger) == present):
            return
        try:
            ready, _, _ = select.select([sock], [], [], min(left, 0.05))
            if ready:
                data = sock.recv(65536)
                if not data:
                    return
                say("received %s" % data.hex())
        except OSError:
            return


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("clip")
    parser.add_argument("--then", action="append", default=[])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--mode", choices=["stream", "rtp"], default="stream")
    parser.add_argument("--key")
    parser.add_argument("--iv")
    parser.add_argument("--fps", type=float, default=0)
    parser.add_argument("--frames", type=int, default=0)
    parser.add_argument("--hold", type=float, default=0)
    parser.add_argument("--session", action="store_true")
    parser.add_argument("--raop-port", type=int, default=5000)
    parser.add_argument("--name", default="Lumora Sender")
    parser.add_argument("--agent", default="AirPlay/320.20")
    parser.add_argument("--stream-id", type=int)
    parser.add_argument("--pair-verify", choices=["good", "reverse"], default="good")
    parser.add_argument("--teardown", action="store_true")
    parser.add_argument("--teardown-file")
    parser.add_argument("--bind")
    parser.add_argument("--audio")
    parser.add_argument("--audio-oversize", type=int, default=0)
    parser.add_argument("--unread", type=int, default=0)
    args = parser.parse_args()
    if args.audio and args.mode != "rtp":
        sys.exit("--audio goes with --mode rtp")
    if not args.session and not args.port:
        sys.exit("--port is needed without --session")

    # Each clip after the first follows with a configuration of its own, as a device that
    # turns its screen sends one.
    segments = []
    for path in [args.clip] + args.then:
        record, frames, keys = read_clip(path)
        if args.frames:
            frames, keys = frames[:args.frames], keys[:args.frames]
        segments.append((record, frames, keys))
    session = None
    if args.session:
        try:
            session, args.port, key, iv = open_session(args)
        except (Refused, ConnectionError, OSError) as e:
            say("refused at %s" % e)
            sys.exit(3)
        args.key, args.iv = key.hex(), iv.hex()
    encrypt = lambda b: b
    if args.key or args.iv:
        key, iv = bytes.fromhex(args.key or ""), bytes.fromhex(args.iv or "")
        if len(key) != 16 or len(iv) != 16:
            sys.exit("--key and --iv take 16 bytes each, in hexadecimal")
        encrypt = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor().update

    sock = connect(args.host, args.port, timeout=None, bind=args.bind)
    sent = 0
    start = time.monotonic()
    lock = threading.Lock()
    audio = None
    if args.audio:
        audio = threading.Thread(target=send_audio,
                                 args=(sock, lock, adts_frames(args.audio), args.audio_oversize, start))
        audio.start()
    packer = RtpPacker()
    i = 0
    for record, frames, keys in segments:
        if args.mode == "stream":
            header = struct.pack("<IB", len(record), 1).ljust(128, b"\0")
            sock.sendall(header + record)
        sets = parameter_sets(record)
        for frame, key in zip(frames, keys):
            if args.fps > 0:
                delay = start + i / args.fps - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
            if args.mode == "stream":
                sock.sendall(struct.pack("<IB", len(frame), 0).ljust(128, b"\0") + encrypt(frame))
            else:
                units = list(nal_units(frame))
                if key:
                    units = sets + units
                out = bytearray()
                for packet in packer.frame(units, (i * 3000) & 0xFFFFFFFF):
                    packet = encrypt(packet)
                    out += b"$\0" + struct.pack(">H", len(packet)) + packet
                with lock:
                    sock.sendall(bytes(out))
            sent += len(frame)
            i += 1
    say("sent %d %d" % (i, sent))
    if audio:
        audio.join()
    if args.unread:
        # A small window: the receiver's answers fill it soon.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        say("unread")
        try:
            for i in range(args.unread):
                with lock:
                    sock.sendall(b"GET /info RTSP/1.0\r\nCSeq: %d\r\n\r\n" % (i + 1))
            say("unread sent")
        except OSError:
            say("unread closed")
    if args.hold > 0:
        hold(sock, args.hold, args.teardown_file)
    if session:
        session.stop_keeping_alive()
    if session and args.teardown:
        try:
            status = session.plist("TEARDOWN", {"streams": [{"type": 110}]})[0]
        except (ConnectionError, OSError):
            status = 0
        say("teardown %d" % status)
        if args.teardown_file:
            # What the TEARDOWN alone did can be seen before the stream's connection goes.
            hold(sock, args.hold, args.teardown_file, present=False)
    if session:
        session.close()
    sock.close()
    say("closed")


if __name__ == "__main__":
    main()
