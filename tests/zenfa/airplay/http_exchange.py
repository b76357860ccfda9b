#!/usr/bin/python3
"""Sends one HTTP/1.1 request on a fresh connection and prints the raw response.

  http_exchange.py PORT METHOD TARGET [BODY_FILE [CONTENT_TYPE]]

The response ends after its head and Content-Length bytes (none without the header), as
a client that keeps the connection open reads it: a bodiless answer without
Content-Length does not make it wait for the close.
"""
import socket
import sys


def main():
    port, method, target = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    body = open(sys.argv[4], "rb").read() if len(sys.argv) > 4 else b""
    head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n" % (method, target)
    if body:
        head += "Content-Length: %d\r\n" % len(body)
    if len(sys.argv) > 5:
        head += "Content-Type: %s\r\n" % sys.argv[5]
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.sendall(head.encode() + b"\r\n" + body)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        chunk = sock.recv(4096)
        if not chunk:
            break
        rest += chunk
    sys.stdout.buffer.write(head + b"\r\n\r\n" + rest)


if __name__ == "__main__":
    main()
