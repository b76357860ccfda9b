#!/usr/bin/python3
"""Records the requests that real clients send, one file per request, for the parser's
split-invariance corpus. Run by hand when the corpus is to be renewed:

    tests/zenfa/airplay/requests/record.py tests/zenfa/airplay/requests

HTTP clients and RTSP publishers talk to a small answering server here; RTSP players
talk to a GStreamer RTSP server through a proxy that records what the client sends.
Interleaved "$" frames are left out: the corpus holds requests only.
"""
import os
import re
import socket
import subprocess
import sys
import threading

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def split_requests(data):
    """Cuts a client's byte stream into its requests."""
    out, i = [], 0
    while i < len(data):
        c = data[i:i + 1]
        if c == b"$":
            if len(data) - i < 4:
                break
            i += 4 + int.from_bytes(data[i + 2:i + 4], "big")
            continue
        if c in (b"\r", b"\n"):
            i += 1
            continue
        end = data.find(b"\r\n\r\n", i)
        if end < 0:
            break
        j = end + 4
        head = data[i:j]
        if re.search(rb"(?im)^transfer-encoding:\s*chunked", head):
            while True:
                k = data.find(b"\r\n", j)
                size = int(data[j:k].split(b";")[0], 16)
                j = k + 2 + size + 2
                if size == 0:
                    break
        else:
            m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
            j += int(m.group(1)) if m else 0
        out.append(data[i:j])
        i = j
    return out


class Recorder:
    def __init__(self):
        self.streams = []  # (client name, bytes) per connection
        self.lock = threading.Lock()

    def add(self, name, data):
        with self.lock:
            self.streams.append((name, data))


def read_request(conn, buf):
    """Reads one request (head and body) from conn; returns (request, rest) or None."""
    while True:
        while buf[:1] == b"$" and len(buf) >= 4:
            n = 4 + int.from_bytes(buf[2:4], "big")
            if len(buf) < n:
                break
            buf = buf[n:]
        buf = buf.lstrip(b"\r\n")
        end = buf.find(b"\r\n\r\n")
        if end >= 0 and buf[:1] != b"$":
            head = buf[:end + 4]
            if re.search(rb"(?im)^transfer-encoding:\s*chunked", head):
                tail = buf.find(b"\r\n0\r\n\r\n", end)
                if tail < 0 and buf[end + 4:end + 9] != b"0\r\n\r\n":
                    pass
                else:
                    stop = end + 9 if tail < 0 else tail + 7
                    return buf[:stop], buf[stop:]
            else:
                m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
                total = end + 4 + (int(m.group(1)) if m else 0)
                if len(buf) >= total:
                    return buf[:total], buf[total:]
        chunk = conn.recv(65536)
        if not chunk:
            return None
        buf += chunk


SDP = (b"v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=corpus\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
       b"m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:stream=0\r\n")


def answer(request):
    line = request.split(b"\r\n", 1)[0].split(b" ")
    method, proto = line[0], line[-1]
    cseq = re.search(rb"(?im)^cseq:\s*(\d+)", request)
    if proto.startswith(b"RTSP"):
        head = b"RTSP/1.0 200 OK\r\n"
        if cseq:
            head += b"CSeq: " + cseq.group(1) + b"\r\n"
        body = b""
        if method == b"OPTIONS":
            head += b"Public: OPTIONS, DESCRIBE, ANNOUNCE, SETUP, PLAY, RECORD, PAUSE, TEARDOWN\r\n"
        elif method == b"DESCRIBE":
            head += b"Content-Type: application/sdp\r\n"
            body = SDP
        elif method == b"SETUP":
            t = re.search(rb"(?im)^transport:\s*([^\r\n]*)", request)
            head += b"Transport: " + (t.group(1) if t else b"RTP/AVP/TCP;interleaved=0-1") + b"\r\n"
            head += b"Session: 12345678\r\n"
        else:
            head += b"Session: 12345678\r\n"
        return head + b"Content-Length: %d\r\n\r\n" % len(body) + body
    return b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"


def listen_loopback(serve):
    """A loopback listener on a free port; each connection is served on a thread."""
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)

    def loop():
        while True:
            try:
                conn, _ = srv.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()
    return srv


def answering_server(recorder, name_of):

    def serve(conn):
        seen = b""
        buf = b""
        conn.settimeout(20)
        try:
            while True:
                got = read_request(conn, buf)
                if not got:
                    break
                request, buf = got
                seen += request
                conn.sendall(answer(request))
        except OSError:
            pass
        recorder.add(name_of(), seen)
        conn.close()

    return listen_loopback(serve)


def recording_proxy(recorder, name_of, upstream_port):

    def pump(a, b, keep):
        try:
            while True:
                d = a.recv(65536)
                if not d:
                    break
                if keep is not None:
                    keep.append(d)
                b.sendall(d)
        except OSError:
            pass
        try:
            b.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def serve(conn):
        up = socket.create_connection(("127.0.0.1", upstream_port))
        keep = []
        back = threading.Thread(target=pump, args=(up, conn, None), daemon=True)
        back.start()
        pump(conn, up, keep)
        back.join(10)
        recorder.add(name_of(), b"".join(keep))
        conn.close()
        up.close()

    return listen_loopback(serve)


def main():
    outdir = sys.argv[1]
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_service("0")
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch("( videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=10/1 ! "
                       "x264enc tune=zerolatency ! rtph264pay name=pay0 pt=96 )")
    factory.set_shared(True)
    server.get_mount_points().add_factory("/test", factory)
    server.attach(None)
    rtsp_port = server.get_bound_port()
    loop = GLib.MainLoop()
    threading.Thread(target=loop.run, daemon=True).start()

    recorder = Recorder()
    current = {"name": ""}
    name_of = lambda: current["name"]  # noqa: E731
    answering = answering_server(recorder, name_of)
    proxy = recording_proxy(recorder, name_of, rtsp_port)
    ap = answering.getsockname()[1]
    pp = proxy.getsockname()[1]
    payload = os.path.join(outdir, ".payload.bin")
    with open(payload, "wb") as f:
        f.write(bytes(range(256)) * 4 + b"\r\n\r\n\0tail")

    runs = [
        ("curl-keepalive", ["curl", "-s", "-o", "/dev/null", f"http://127.0.0.1:{ap}/first?a=1",
                            "-o", "/dev/null", f"http://127.0.0.1:{ap}/second"]),
        ("curl-post", ["curl", "-s", "-o", "/dev/null", "-H", "Content-Type: application/octet-stream",
                       "--data-binary", "@" + payload, f"http://127.0.0.1:{ap}/pair-setup"]),
        ("curl-chunked", ["curl", "-s", "-o", "/dev/null", "-H", "Transfer-Encoding: chunked",
                          "--data-binary", "@" + payload, f"http://127.0.0.1:{ap}/upload"]),
        ("curl-rtsp-options", ["curl", "-s", "-o", "/dev/null", f"rtsp://127.0.0.1:{ap}/stream"]),
        ("python-http", ["/usr/bin/python3", "-c",
                         "import http.client,sys\n"
                         f"c=http.client.HTTPConnection('127.0.0.1',{ap})\n"
                         "c.request('GET','/server-info',headers={'X-Device-ID':'0xa1b2c3d4e5f6'})\n"
                         "c.getresponse().read()\n"
                         "c.request('POST','/fp-setup',body=bytes(range(16))*10,"
                         "headers={'Content-Type':'application/octet-stream'})\n"
                         "c.getresponse().read()\n"
                         "c.request('PUT','/photo',body=b'x'*300)\n"
                         "c.getresponse().read()\n"]),
        ("ffmpeg-rtsp-publish", ["ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                 "testsrc=size=160x120:rate=10", "-t", "1", "-c:v", "libx264",
                                 "-f", "rtsp", "-rtsp_transport", "tcp", f"rtsp://127.0.0.1:{ap}/push"]),
        ("ffprobe-rtsp", ["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_streams",
                          f"rtsp://127.0.0.1:{pp}/test"]),
        ("gst-rtspsrc", ["gst-launch-1.0", "-q", "rtspsrc", f"location=rtsp://127.0.0.1:{pp}/test",
                         "protocols=tcp", "!", "fakesink", "num-buffers=20"]),
    ]
    for name, cmd in runs:
        current["name"] = name
        before = len(recorder.streams)
        subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        # Wait until the connection of this client is recorded.
        for _ in range(100):
            if len(recorder.streams) > before:
                break
            threading.Event().wait(0.1)

    os.remove(payload)
    counts = {}
    for name, data in recorder.streams:
        for request in split_requests(data):
            method = request.split(b" ", 1)[0].decode("ascii", "replace").lower()
            counts[name] = counts.get(name, 0) + 1
            path = os.path.join(outdir, f"{name}-{counts[name]:02d}-{method}.req")
            with open(path, "wb") as f:
                f.write(request)
            print(path, len(request))
    loop.quit()


if __name__ == "__main__":
    main()
