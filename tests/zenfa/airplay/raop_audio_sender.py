#!/usr/bin/python3
"""A RAOP audio sender for the receiver's tests.

Streams the ALAC packets of a file made by ffmpeg (their places are read with ffprobe) as
RTP to a receiver's UDP data port, or as interleaved "$" frames over TCP. Whole 16-byte
blocks of each payload are encrypted with AES-128-CBC when a key is given, restarting from
the IV in every packet, as senders do. Packets can be held back (dropped) or swapped; resend
requests that reach the sender's control socket are recorded and, when asked, answered with
the packet in a retransmission (type 0x56) on the control channel.

At the end one JSON object goes to standard output: {"resends": [[counter, first, count,
raw hex], ...], "sent": n}.
"""
import argparse
import json
import socket
import subprocess
import sys
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def alac_packets(path):
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "packet=pos,size",
         "-of", "json", path], check=True, capture_output=True, text=True).stdout
    data = open(path, "rb").read()
    return [data[int(p["pos"]):int(p["pos"]) + int(p["size"])] for p in json.loads(out)["packets"]]


def encrypt(payload, key, iv):
    whole = len(payload) & ~15
    if key is None or whole == 0:
        return payload
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return enc.update(payload[:whole]) + enc.finalize() + payload[whole:]


def rtp(seq, timestamp, payload, first):
    return bytes([0x80, 0xE0 if first else 0x60]) + (seq & 0xFFFF).to_bytes(2, "big") + \
        timestamp.to_bytes(4, "big") + (0x1234ABCD).to_bytes(4, "big") + payload


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--file", required=True)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--source", default="127.0.0.1", help="address the audio is sent from")
    ap.add_argument("--data-port", type=int)
    ap.add_argument("--timing-port", type=int, default=0, help="send timing packets there first")
    ap.add_argument("--timing-count", type=int, default=0)
    ap.add_argument("--control-socket-port", type=int, default=0, help="port of our control socket")
    ap.add_argument("--control-port", type=int, default=0, help="the receiver's control port")
    ap.add_argument("--tcp-port", type=int)
    ap.add_argument("--key")
    ap.add_argument("--iv")
    ap.add_argument("--first-seq", type=int, default=0)
    ap.add_argument("--drop", default="", help="packet indexes held back")
    ap.add_argument("--swap", default="", help="packet indexes sent after their successor")
    ap.add_argument("--resend", action="store_true", help="answer resend requests")
    ap.add_argument("--pace-ms", type=float, default=2.0)
    ap.add_argument("--frames-per-write", type=int, default=1, help="TCP: frames in one write")
    ap.add_argument("--pad-last-to", type=int, default=0, help="TCP: pad the last packet to this RTP size")
    ap.add_argument("--bad-channel-at", type=int, default=-1, help="TCP: a frame on channel 1 before this index")
    ap.add_argument("--linger-ms", type=float, default=300)
    args = ap.parse_args()

    key = bytes.fromhex(args.key) if args.key else None
    iv = bytes.fromhex(args.iv) if args.iv else None
    frames = alac_packets(args.file)
    packets = []
    if args.pad_last_to:
        frames[-1] = frames[-1] + bytes(args.pad_last_to - 12 - len(frames[-1]))
    for i, frame in enumerate(frames):
        seq = (args.first_seq + i) & 0xFFFF
        packets.append(rtp(seq, i * 4096, encrypt(frame, key, iv), i == 0))
    drop = {int(x) for x in args.drop.split(",") if x}
    swap = {int(x) for x in args.swap.split(",") if x}
    order = list(range(len(packets)))
    for i in sorted(swap):
        if i + 1 < len(order):
            order[i], order[i + 1] = order[i + 1], order[i]
    by_seq = {(args.first_seq + i) & 0xFFFF: p for i, p in enumerate(packets)}

    resends = []
    sent = 0
    if args.tcp_port:
        conn = socket.create_connection((args.host, args.tcp_port), source_address=(args.source, 0))
        batch = b""
        for n, i in enumerate(order):
            if i in drop:
                continue
            if n == args.bad_channel_at:
                batch += b"$\x01" + (12).to_bytes(2, "big") + bytes(12)
            p = packets[i]
            batch += b"$\x00" + len(p).to_bytes(2, "big") + p
            sent += 1
            if sent % args.frames_per_write == 0:
                try:
                    conn.sendall(batch)
                except OSError:  # the receiver closed the stream (a broken frame)
                    batch = b""
                    break
                batch = b""
                time.sleep(args.pace_ms / 1000)
        if batch:
            try:
                conn.sendall(batch)
            except OSError:
                pass
        time.sleep(args.linger_ms / 1000)
        conn.close()
    else:
        data = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        data.bind((args.source, 0))
        control = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        control.bind((args.source, args.control_socket_port))
        control.setblocking(False)
        if args.timing_port:
            timing = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            for _ in range(args.timing_count):
                timing.sendto(bytes([0x80, 0xD2, 0, 7]) + bytes(28), (args.host, args.timing_port))

        def serve_control():
            while True:
                try:
                    request, _ = control.recvfrom(2048)
                except BlockingIOError:
                    return
                entry = [int.from_bytes(request[2:4], "big"), int.from_bytes(request[4:6], "big"),
                         int.from_bytes(request[6:8], "big"), request.hex()]
                resends.append(entry)
                if args.resend and len(request) == 8 and request[1] == 0xD5:
                    for k in range(entry[2]):
                        seq = (entry[1] + k) & 0xFFFF
                        if seq in by_seq:
                            control.sendto(bytes([0x80, 0xD6]) + seq.to_bytes(2, "big") + by_seq[seq],
                                           (args.host, args.control_port))

        for i in order:
            serve_control()
            if i in drop:
                continue
            data.sendto(packets[i], (args.host, args.data_port))
            sent += 1
            time.sleep(args.pace_ms / 1000)
        end = time.monotonic() + args.linger_ms / 1000
        while time.monotonic() < end:
            serve_control()
            time.sleep(0.005)
    json.dump({"resends": resends, "sent": sent}, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
