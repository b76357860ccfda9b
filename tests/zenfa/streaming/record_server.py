#!/usr/bin/python3
# A GStreamer RTSP server that accepts RECORD on /live.sdp and decodes what it receives.
# Prints "PORT <n>" once listening and "FRAMES <n>" for every 10 decoded frames.
import sys
import gi
gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import Gst, GstRtsp, GstRtspServer, GLib

Gst.init(None)
server = GstRtspServer.RTSPServer()
server.set_address("127.0.0.1")
server.set_service("0")
factory = GstRtspServer.RTSPMediaFactory()
factory.set_transport_mode(GstRtspServer.RTSPTransportMode.RECORD)
factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP)
factory.set_launch("( rtph264depay name=depay0 ! h264parse ! avdec_h264 ! fakesink name=out signal-handoffs=true )")
count = [0]

def on_handoff(*args):
    count[0] += 1
    if count[0] % 10 == 0:
        print("FRAMES %d" % count[0], flush=True)

def on_configure(factory, media):
    sink = media.get_element().get_by_name("out")
    sink.connect("handoff", on_handoff)

factory.connect("media-configure", on_configure)
server.get_mount_points().add_factory("/live.sdp", factory)
server.attach(None)
print("PORT %d" % server.get_bound_port(), flush=True)
GLib.MainLoop().run()
