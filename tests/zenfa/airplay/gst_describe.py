# Serves a test stream with GStreamer's RTSP server on a free port and prints the
# description its DESCRIBE answer carries.
import socket, sys, threading
import gi
gi.require_version('Gst', '1.0'); gi.require_version('GstRtspServer', '1.0')
from gi.repository import Gst, GstRtspServer, GLib
Gst.init(None)
server = GstRtspServer.RTSPServer.new()
server.set_service("0")
f = GstRtspServer.RTSPMediaFactory.new()
f.set_launch("( videotestsrc is-live=true ! x264enc tune=zerolatency ! rtph264pay name=pay0 pt=96 audiotestsrc is-live=true ! avenc_aac ! rtpmp4gpay name=pay1 pt=97 )")
server.get_mount_points().add_factory("/test", f)
server.attach(None)
port = server.get_bound_port()
loop = GLib.MainLoop()
out = []
def client():
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    s.sendall(("DESCRIBE rtsp://127.0.0.1:%d/test RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n" % port).encode())
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(4096)
    head, body = data.split(b"\r\n\r\n", 1)
    n = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")][0])
    while len(body) < n:
        body += s.recv(4096)
    out.append(body[:n])
    GLib.idle_add(loop.quit)
threading.Thread(target=client, daemon=True).start()
GLib.timeout_add_seconds(30, loop.quit)
loop.run()
sys.stdout.buffer.write(out[0] if out else b"")
