#!/usr/bin/python3
"""An RTSP client for the RAOP server's tests (curl refuses RTSP replies).

Reads a JSON list of requests on standard input and sends them in order on one TCP
connection to 127.0.0.1:<port>. Each request: {"method", "url", "headers": {...},
"body_hex" or "body_plist" (a Python expression written as a binary property list, with
"ekey"/"eiv" and the like as bytes.fromhex(...)), "expect_reply": true, "wait_for_file":
a path the client waits for (at most 20 s) before it sends the request}. Prints a JSON
list of replies: {"status", "reason", "headers", "body_hex", "plist" (the body read by
plistlib, bytes as hex), "closed"}; a request that gets no reply within the time-out gives
{"status": null}.
"""
import hashlib
import json
import os
import plistlib
import re
import socket
import sys
import time


def to_json(value):
    if isinstance(value, bytes):
        return value.hex()
    if isinstance(value, dict):
        return {k: to_json(v) for k, v in value.items()}
    if isinstance(value, list):
        return [to_json(v) for v in value]
    return value


def read_reply(sock, timeout):
    sock.settimeout(timeout)
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                return None, data, True
            data += chunk
    except socket.timeout:
        return None, data, False
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("utf-8", "replace").split("\r\n")
    proto, status, reason = (lines[0].split(" ", 2) + ["", ""])[:3]
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip()] = value.strip()
    length = int(headers.get("Content-Length", "0"))
    closed = False
    try:
        while len(rest) < length:
            chunk = sock.recv(65536)
            if not chunk:
                closed = True
                break
            rest += chunk
    except socket.timeout:
        pass
    body = rest[:length]
    reply = {"protocol": proto, "status": int(status), "reason": reason, "headers": headers,
             "body_hex": body.hex(), "closed": closed}
    if body[:6] == b"bplist" or body[:5] == b"<?xml":
        reply["plist"] = to_json(plistlib.loads(body))
    return reply, rest[length:], closed


def main():
    port = int(sys.argv[1])
    timeout = float(sys.argv[2]) if len(sys.argv) > 2 else 3.0
    requests = json.load(sys.stdin)
    sock = socket.create_connection(("127.0.0.1", port))
    replies = []
    for r in requests:
        if "wait_for_file" in r:
            deadline = time.monotonic() + 20
            while not os.path.exists(r["wait_for_file"]) and time.monotonic() < deadline:
                time.sleep(0.02)
        body = b""
        if "body_hex" in r:
            body = bytes.fromhex(r["body_hex"])
        elif "body_plist" in r:
            body = plistlib.dumps(eval(r["body_plist"]), fmt=plistlib.FMT_BINARY)
        elif "body_text" in r:
            body = r["body_text"].encode()
        def send(extra):
            text = "%s %s RTSP/1.0\r\n" % (r["method"], r["url"])
            for name, value in list(r.get("headers", {}).items()) + extra:
                text += "%s: %s\r\n" % (name, value)
            if body:
                text += "Content-Length: %d\r\n" % len(body)
            sock.sendall(text.encode() + b"\r\n" + body)
        send([])
        if "auth" in r:
            # Answer a digest challenge (RFC 2617 without qop) and send the request again.
            reply, _, closed = read_reply(sock, timeout)
            challenge = (reply or {}).get("headers", {}).get("WWW-Authenticate", "")
            realm = re.search(r'realm="([^"]*)"', challenge)
            nonce = re.search(r'nonce="([^"]*)"', challenge)
            if not (realm and nonce):
                replies.append(reply or {"status": None, "closed": closed})
                continue
            md5 = lambda t: hashlib.md5(t.encode()).hexdigest()
            user, password = r["auth"]
            ha1 = md5("%s:%s:%s" % (user, realm.group(1), password))
            ha2 = md5("%s:%s" % (r["method"], r["url"]))
            response = md5("%s:%s:%s" % (ha1, nonce.group(1), ha2))
            send([("Authorization", 'Digest username="%s", realm="%s", nonce="%s", uri="%s", response="%s"' %
                   (user, realm.group(1), nonce.group(1), r["url"], response))])
        if not r.get("expect_reply", True):
            reply, _, _ = read_reply(sock, 0.5)
            replies.append(reply or {"status": None})
            continue
        reply, _, closed = read_reply(sock, timeout)
        replies.append(reply or {"status": None, "closed": closed})
    # Whether the server closed the connection after the last reply.
    sock.settimeout(0.5)
    try:
        end = sock.recv(1) == b""
    except socket.timeout:
        end = False
    except OSError:
        end = True
    json.dump({"replies": replies, "closed_at_end": end}, sys.stdout)


if __name__ == "__main__":
    main()
