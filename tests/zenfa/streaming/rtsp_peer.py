#!/usr/bin/python3
"""A GStreamer RTSP server for the pull player's tests.

Serves live test pictures on --address:--port (0 picks a free port) at these mounts:
  /live.sdp  H.264 (x264, zero-latency, an IDR every second)
  /vp8       VP8
  /jpeg      Motion JPEG
  /sliced    H.264 of SMPTE bars, 1280 x 720, every picture in 8 slices (x264's sliced
             threads, its default with zero-latency tuning, 8 of them as on an 8-core
             machine); parsed and sent with the parameter sets before every key frame, so
             FFmpeg's RTSP reader hands each slice of a key frame over as a packet of its own
  /counter   H.264 of a picture whose 16 bars carry the frame number in binary (white is
             a one), read back by the latency benchmark
With --user and --password every mount asks for those credentials (Basic).
Prints "LISTENING port=<n> pid=<pid> END" once it listens, and with --stamps
"STAMP <frame> <monotonic ns>" as each counter frame is made.
"""
import argparse
import os
import sys
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402

BARS = 16

H264 = ("x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 bitrate=2000 "
        "! video/x-h264,profile=constrained-baseline ! rtph264pay name=pay0 pt=96 config-interval=1")


def counter_picture(number, width, height):
    """An I420 picture whose upper half shows `number` as 16 black or white bars."""
    bar = width // BARS
    row = b"".join(bytes([235 if (number >> (BARS - 1 - b)) & 1 else 16]) * bar for b in range(BARS))
    row += bytes([16]) * (width - len(row))
    upper = row * (height // 2)
    lower = bytes([128]) * (width * (height - height // 2))
    chroma = bytes([128]) * (2 * (width // 2) * (height // 2))
    return upper + lower + chroma


class CounterFactory(GstRtspServer.RTSPMediaFactory):
    """Frames made here at 30 per second; each is stamped with its number and, with
    --stamps, the moment it was made."""

    def __init__(self, state):
        super().__init__()
        self.state = state

    def do_create_element(self, url):
        w, h = self.state["width"], self.state["height"]
        # One timer makes frames: the newest media's. The timer of a media whose client
        # left ends, so numbers stay one sequence at 30 per second.
        self.state["media"] = self.state.get("media", 0) + 1
        media = self.state["media"]
        bin_ = Gst.parse_launch(
            "( appsrc name=src is-live=true format=time do-timestamp=true "
            "caps=video/x-raw,format=I420,width=%d,height=%d,framerate=30/1 ! %s )" % (w, h, H264))
        src = bin_.get_by_name("src")
        state = self.state

        def push():
            if state["media"] != media:
                return False
            number = state["frame"]
            state["frame"] += 1
            data = counter_picture(number & 0xFFFF, w, h)
            if state["stamps"]:
                print("STAMP %d %d" % (number & 0xFFFF, time.monotonic_ns()), flush=True)
            src.emit("push-buffer", Gst.Buffer.new_wrapped(data))
            return True

        GLib.timeout_add(33, push)
        return bin_


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--user")
    ap.add_argument("--password")
    ap.add_argument("--stamps", action="store_true")
    ap.add_argument("--width", type=int, default=320)
    ap.add_argument("--height", type=int, default=240)
    args = ap.parse_args()

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address(args.address)
    server.set_service(str(args.port))
    mounts = server.get_mount_points()
    source = ("videotestsrc is-live=true ! video/x-raw,format=I420,width=%d,height=%d,framerate=30/1 "
              % (args.width, args.height))
    launches = {
        "/live.sdp": "( %s ! %s )" % (source, H264),
        "/sliced": "( videotestsrc is-live=true pattern=smpte ! video/x-raw,width=1280,height=720,framerate=30/1 "
                   "! videoconvert ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 threads=8 "
                   "bitrate=4000 ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1 )",
        "/vp8": "( %s ! vp8enc deadline=1 ! rtpvp8pay name=pay0 pt=96 )" % source,
        "/jpeg": "( %s ! jpegenc ! rtpjpegpay name=pay0 pt=26 )" % source,
    }
    factories = []
    for path, launch in launches.items():
        f = GstRtspServer.RTSPMediaFactory()
        f.set_launch(launch)
        f.set_shared(True)
        mounts.add_factory(path, f)
        factories.append(f)
    counter = CounterFactory({"width": args.width, "height": args.height, "frame": 0, "stamps": args.stamps})
    counter.set_shared(True)
    mounts.add_factory("/counter", counter)
    factories.append(counter)

    if args.user:
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken.new()
        token.set_string(GstRtspServer.RTSP_TOKEN_MEDIA_FACTORY_ROLE, "viewer")
        auth.add_basic(GstRtspServer.RTSPAuth.make_basic(args.user, args.password), token)
        server.set_auth(auth)
        for f in factories:
            perms = GstRtspServer.RTSPPermissions.new()
            perms.add_permission_for_role("viewer", GstRtspServer.RTSP_PERM_MEDIA_FACTORY_ACCESS, True)
            perms.add_permission_for_role("viewer", GstRtspServer.RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, True)
            f.set_permissions(perms)

    if server.attach(None) == 0:
        print("ERROR cannot listen", flush=True)
        return 1
    print("LISTENING port=%d pid=%d END" % (server.get_bound_port(), os.getpid()), flush=True)
    GLib.MainLoop().run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
