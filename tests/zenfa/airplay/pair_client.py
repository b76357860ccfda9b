#!/usr/bin/python3
"""A sender's side of pair-verify, written with python3-cryptography and hashlib.

Function mode (the receiver side is called by the test in between):
  pair_client.py step1 STATE
      makes X25519 and Ed25519 keys, keeps them in STATE, prints the step-1 body (hex)
  pair_client.py step2 STATE REPLY_HEX DEVICE_PK_HEX [reverse]
      checks the receiver's answer: decrypts its signature and verifies it with the
      device key; prints "verified <shared secret hex> <step-2 body hex>" (the body signs
      sender key || receiver key, or the reverse order with "reverse"), or "bad-signature"

HTTP mode (one connection per sender):
  pair_client.py http PORT DEVICE_PK_HEX PLAN
      PLAN is a comma-separated list of sender[/port]:action, action one of step1, step2,
      step2reverse, smallorder (a step 1 with the all-zero curve key) or shortN (the first
      N bytes of a step 1); senders are named freely and each has its own connection (to
      PORT unless it names another). Prints one JSON object per action (status, headers,
      whether the first answer verified), then one per sender saying whether its
      connection still serves a request.
"""
import hashlib
import json
import socket
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

RAW = dict(encoding=serialization.Encoding.Raw, format=serialization.PublicFormat.Raw)
RAW_PRIVATE = dict(encoding=serialization.Encoding.Raw, format=serialization.PrivateFormat.Raw,
                   encryption_algorithm=serialization.NoEncryption())


class Sender:
    def __init__(self, curve=None, ed=None):
        self.curve = curve or x25519.X25519PrivateKey.generate()
        self.ed = ed or ed25519.Ed25519PrivateKey.generate()

    def curve_public(self):
        return self.curve.public_key().public_bytes(**RAW)

    def step1_body(self):
        return b"\x01\x00\x00\x00" + self.curve_public() + self.ed.public_key().public_bytes(**RAW)

    def step2_body(self, reply, device_pk, reverse=False):
        """(verified, shared secret, step-2 body) for the receiver's 96-byte answer."""
        receiver_curve = reply[:32]
        shared = self.curve.exchange(x25519.X25519PublicKey.from_public_bytes(receiver_curve))
        key = hashlib.sha512(b"Pair-Verify-AES-Key" + shared).digest()[:16]
        iv = hashlib.sha512(b"Pair-Verify-AES-IV" + shared).digest()[:16]
        stream = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
        signature = stream.update(reply[32:96])
        verified = True
        try:
            ed25519.Ed25519PublicKey.from_public_bytes(device_pk).verify(
                signature, receiver_curve + self.curve_public())
        except InvalidSignature:
            verified = False
        message = self.curve_public() + receiver_curve
        if reverse:
            message = receiver_curve + self.curve_public()
        # The key stream goes on after the 64 bytes of the receiver's signature.
        body = b"\x00\x00\x00\x00" + stream.update(self.ed.sign(message))
        return verified, shared, body

    def save(self, path):
        with open(path, "wb") as f:
            f.write(self.curve.private_bytes(**RAW_PRIVATE) + self.ed.private_bytes(**RAW_PRIVATE))

    @staticmethod
    def load(path):
        data = open(path, "rb").read()
        return Sender(x25519.X25519PrivateKey.from_private_bytes(data[:32]),
                      ed25519.Ed25519PrivateKey.from_private_bytes(data[32:64]))


def exchange(sock, method, target, body=b""):
    """Sends one request on the socket and reads one response: (status, headers, body)."""
    head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n" % (method, target, len(body))
    if body:
        head += "Content-Type: application/octet-stream\r\n"
    sock.sendall(head.encode() + b"\r\n" + body)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed by the receiver")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1])
    headers = {k.strip().lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:])}
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed by the receiver")
        rest += chunk
    return status, headers, rest[:length]


def http_mode(default_port, device_pk, plan):
    senders = {}
    for item in plan.split(","):
        who, action = item.split(":")
        name, _, port = who.partition("/")
        if name not in senders:
            senders[name] = {"sender": Sender(), "reply": b"",
                             "sock": socket.create_connection(("127.0.0.1", int(port or default_port)), timeout=10)}
        s = senders[name]
        if action == "step1":
            body = s["sender"].step1_body()
        elif action == "smallorder":
            body = b"\x01\x00\x00\x00" + bytes(32) + bytes(32)
        elif action.startswith("short"):
            body = s["sender"].step1_body()[:int(action[5:])]
        else:
            _, _, body = s["sender"].step2_body(s["reply"], device_pk, reverse=(action == "step2reverse"))
        status, headers, data = exchange(s["sock"], "POST", "/pair-verify", body)
        result = {"sender": name, "action": action, "status": status,
                  "content_type": headers.get("content-type"), "connection": headers.get("connection"),
                  "length": len(data)}
        if action == "step1":
            s["reply"] = data
            result["verified"] = len(data) == 96 and s["sender"].step2_body(data, device_pk)[0]
        print(json.dumps(result), flush=True)
    # Every connection is still open once all actions are done: a request on it is served.
    for name, s in senders.items():
        try:
            status = exchange(s["sock"], "GET", "/server-info")[0]
        except (ConnectionError, OSError):
            status = 0
        print(json.dumps({"sender": name, "action": "still-open", "status": status}), flush=True)


def main():
    mode = sys.argv[1]
    if mode == "step1":
        sender = Sender()
        sender.save(sys.argv[2])
        print(sender.step1_body().hex())
    elif mode == "step2":
        sender = Sender.load(sys.argv[2])
        reverse = len(sys.argv) > 5 and sys.argv[5] == "reverse"
        verified, shared, body = sender.step2_body(bytes.fromhex(sys.argv[3]), bytes.fromhex(sys.argv[4]), reverse)
        print(("verified " if verified else "bad-signature ") + shared.hex() + " " + body.hex())
    elif mode == "http":
        http_mode(int(sys.argv[2]), bytes.fromhex(sys.argv[3]), sys.argv[4])
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
