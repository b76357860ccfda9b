#!/usr/bin/python3
"""A web server for the browser tests.

Serves a folder on 127.0.0.1 over HTTP, or with --tls over HTTPS with a self-signed
certificate it makes for 127.0.0.1 and localhost (python3-cryptography); every answer
allows any origin. Prints the port on its first line once it listens, then one line per
request ("GET /path") so a test can see what was asked for. A query holding "cut=N"
announces the whole file but sends only its first N bytes, then drops the connection: a
download that fails midway. One holding "hold=NAME" sends the first half of the file and
the rest once a file NAME is in the served folder (at most a minute later): a download
that runs until the test lets it end. One holding "head=NAME" sends nothing, not even its
head, until a file NAME is in the served folder (at most a minute later), then answers as
the rest of its query says: the test decides when the browser learns of it.

  web_peer.py --root DIR [--tls] [--port N]
"""
import argparse
import ctypes
import datetime
import functools
import http.server
import ipaddress
import os
import signal
import socket
import ssl
import sys
import tempfile
import time
import urllib.parse

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


def self_signed(folder):
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "classroom host")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=30))
        .add_extension(
            x509.SubjectAlternativeName(
                [x509.IPAddress(ipaddress.ip_address("127.0.0.1")), x509.DNSName("localhost")]
            ),
            critical=False,
        )
        .sign(key, hashes.SHA256())
    )
    cert_file = os.path.join(folder, "cert.pem")
    key_file = os.path.join(folder, "key.pem")
    with open(cert_file, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_file, "wb") as f:
        f.write(
            key.private_bytes(
                serialization.Encoding.PEM,
                serialization.PrivateFormat.PKCS8,
                serialization.NoEncryption(),
            )
        )
    return cert_file, key_file


class Handler(http.server.SimpleHTTPRequestHandler):
    def end_headers(self):
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Cache-Control", "no-store")
        super().end_headers()

    def do_GET(self):
        print("GET " + self.path, flush=True)
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        if "head" in query:
            self.wait_for(query["head"][0])
        if "cut" in query:
            self.send_cut(int(query["cut"][0]))
        elif "hold" in query:
            self.send_held(query["hold"][0])
        else:
            super().do_GET()

    def announce_whole(self):
        """Sends the head announcing the whole file; returns the file's bytes."""
        path = self.translate_path(self.path)
        with open(path, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        return body

    def send_cut(self, count):
        body = self.announce_whole()
        self.wfile.write(body[:count])
        self.wfile.flush()
        # The part arrives and is written before the connection goes.
        time.sleep(1)
        self.close_connection = True
        self.connection.shutdown(socket.SHUT_RDWR)

    def wait_for(self, name):
        """Returns once a file of that name is in the served folder, or after a minute."""
        release = os.path.join(self.directory, os.path.basename(name))
        deadline = time.monotonic() + 60
        while not os.path.exists(release) and time.monotonic() < deadline:
            time.sleep(0.05)

    def send_held(self, name):
        body = self.announce_whole()
        half = len(body) // 2
        self.wfile.write(body[:half])
        self.wfile.flush()
        self.wait_for(name)
        self.wfile.write(body[half:])
        self.wfile.flush()

    def log_message(self, *args):
        pass


def main():
    # Ends with the test program that started it, even one that crashed: an orphan would
    # keep the test runner's output open.
    ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--tls", action="store_true")
    p.add_argument("--port", type=int, default=0)
    a = p.parse_args()
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", a.port), functools.partial(Handler, directory=a.root)
    )
    if a.tls:
        with tempfile.TemporaryDirectory() as d:
            cert_file, key_file = self_signed(d)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(cert_file, key_file)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
