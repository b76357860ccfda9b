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
import json
import os
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "airplay-sender"))
from airplay_pairing import Sender, exchange  # noqa: E402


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
