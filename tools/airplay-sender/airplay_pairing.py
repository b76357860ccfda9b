"""A sender's side of pairing and one request/response exchange, shared by the test
sender (airplay_sender.py) and the pairing tests' client.

Pair-verify: the sender sends its X25519 and Ed25519 public keys (step 1); the receiver
answers its own X25519 key and its signature of (receiver key || sender key), encrypted
with AES-128-CTR under keys hashed from the shared secret; the sender checks that
signature with the device key ("pk" of /info and pair-setup) and sends its own signature
of (sender key || receiver key), encrypted with the same key stream, continued (step 2).
"""
import hashlib
import socket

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

    def ed_public(self):
        return self.ed.public_key().public_bytes(**RAW)

    def step1_body(self):
        return b"\x01\x00\x00\x00" + self.curve_public() + self.ed_public()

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


def exchange(sock, method, target, body=b"", headers=(), protocol="HTTP/1.1"):
    """Sends one request on the socket and reads one response: (status, headers, body).
    Header names of the response are lower-cased. Raises ConnectionError when the
    receiver closes the connection before the whole response has come."""
    head = "%s %s %s\r\n" % (method, target, protocol)
    if protocol.startswith("HTTP"):
        head += "Host: 127.0.0.1\r\n"
    for name, value in headers:
        head += "%s: %s\r\n" % (name, value)
    head += "Content-Length: %d\r\n" % len(body)
    if body and not any(name.lower() == "content-type" for name, _ in headers):
        head += "Content-Type: application/octet-stream\r\n"
    sock.sendall(head.encode() + b"\r\n" + body)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed by the receiver")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("utf-8", "replace").split("\r\n")
    status = int(lines[0].split()[1])
    fields = {k.strip().lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:] if ":" in l)}
    length = int(fields.get("content-length", "0"))
    while len(rest) < length:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed by the receiver")
        rest += chunk
    return status, fields, rest[:length]


def connect(host, port, timeout=10, bind=None):
    """A TCP connection, from the address `bind` when given."""
    sock = socket.create_connection((host, port), timeout=timeout, source_address=(bind, 0) if bind else None)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock
