#!/usr/bin/python3
"""A sender's side of pair-verify, written with python3-cryptography and hashlib.

Function mode (the receiver side is called by the test in between):
  pair_client.py step1 STATE
      makes X25519 and Ed25519 keys, keeps them in STATE, prints the step-1 body (hex)
  pair_client.py step2 STATE REPLY_HEX DEVICE_PK_HEX [reverse]
      checks the receiver's answer: decrypts its signature and verifies it with the
      device key; prints "verified <shared secret hex> <step-2 body hex>" (the body signs
      sender key || receiver key, or the reverse order with "reverse"), or "bad-signature"

HTTP mode (one connection per sender, steps sent by http.client):
  pair_client.py http PORT DEVICE_PK_HEX PLAN
      PLAN is a comma-separated list of sender:action, action one of step1, step2,
      step2reverse; senders are named freely and each has its own connection. Prints one
      JSON object per action: status, headers, whether the answer verified.
"""
import hashlib
import http.client
import json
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


def http_mode(port, device_pk, plan):
    senders = {}
    for item in plan.split(","):
        name, action = item.split(":")
        if name not in senders:
            senders[name] = {"sender": Sender(), "conn": http.client.HTTPConnection("127.0.0.1", port, timeout=10),
                             "reply": b""}
        s = senders[name]
        if action == "step1":
            body = s["sender"].step1_body()
        else:
            _, _, body = s["sender"].step2_body(s["reply"], device_pk, reverse=(action == "step2reverse"))
        s["conn"].request("POST", "/pair-verify", body=body,
                          headers={"Content-Type": "application/octet-stream"})
        response = s["conn"].getresponse()
        data = response.read()
        result = {"sender": name, "action": action, "status": response.status,
                  "content_type": response.getheader("Content-Type"),
                  "connection": response.getheader("Connection"), "length": len(data)}
        if action == "step1":
            s["reply"] = data
            result["verified"] = len(data) == 96 and s["sender"].step2_body(data, device_pk)[0]
        print(json.dumps(result), flush=True)
    # The connections stay open until every action is done; a closed one would fail here.
    for name, s in senders.items():
        s["conn"].request("GET", "/server-info")
        response = s["conn"].getresponse()
        response.read()
        print(json.dumps({"sender": name, "action": "still-open", "status": response.status}), flush=True)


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
