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
  /sliceloss H.264 of SMPTE bars moving sideways, 640 x 360, every picture in 4 slices; on
             SIGUSR1 the last slice of the next picture 25 after a key frame is left out
             (as an encoder or relay that drops under load), and "DROPPED picture <n>" is
             printed
  /slicelossaud  the same with an access-unit delimiter before every picture, as most
             cameras' and many servers' encoders send them (FFmpeg's RTSP reader then hands
             each picture over whole, led by its delimiter)
With --user and --password every mount asks for those credentials (Basic).
Prints "LISTENING port=<n> pid=<pid> END" once it listens, and with --stamps
"STAMP <frame> <monotonic ns>" as each counter frame is made.
"""
import argparse
import os
import signal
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


# Slices of each picture: exactly these with one encoder thread (sliced threads would
# add slices of their own, and the slice left out would not be the last).
SLICES = 4
# The picture that loses its last slice: this many after a key frame, late in the group,
# where a decoder left waiting for the slice stays so until the stream ends (one that
# loses it early may pick up again once the frame numbers wrap).
LOSS_AFTER_KEY = 25


class SliceLossFactory(GstRtspServer.RTSPMediaFactory):
    """Sends each NAL unit as the parser cuts it; armed by SIGUSR1, drops the last slice
    of the next picture LOSS_AFTER_KEY after a key frame. With `delimiters`, every
    picture is led by an access-unit delimiter."""

    def __init__(self, delimiters=False):
        super().__init__()
        self.options = "slices=%d%s" % (SLICES, ":aud=1" if delimiters else "")
        # With delimiters the parameter sets come only as the encoder puts them, before a
        # key frame's first slice, as a camera sends them: FFmpeg's RTSP reader then hands
        # every picture over whole, key frames too.
        self.config_interval = 0 if delimiters else -1
        self.armed = False
        self.picture = -1
        self.since_key = 0
        self.slice = 0
        self.dropping = False

    def do_create_element(self, url):
        bin_ = Gst.parse_launch(
            "( videotestsrc is-live=true pattern=smpte horizontal-speed=5 "
            "! video/x-raw,format=I420,width=640,height=360,framerate=30/1 "
            "! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 bitrate=2000 threads=1 "
            "option-string=%s ! h264parse name=parse "
            "! video/x-h264,stream-format=byte-stream,alignment=nal "
            "! rtph264pay name=pay0 pt=96 config-interval=%d )" % (self.options, self.config_interval))
        bin_.get_by_name("parse").get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, self.probe)
        return bin_

    def probe(self, pad, info):
        ok, m = info.get_buffer().map(Gst.MapFlags.READ)
        if not ok:
            return Gst.PadProbeReturn.OK
        data = bytes(m.data[:8])
        info.get_buffer().unmap(m)
        start = data.find(b"\x00\x00\x01")
        if start < 0 or start + 4 >= len(data):
            return Gst.PadProbeReturn.OK
        kind = data[start + 3] & 31
        if kind not in (1, 5):
            return Gst.PadProbeReturn.OK
        if data[start + 4] & 0x80:  # first_mb_in_slice 0: a new picture
            self.picture += 1
            self.slice = 0
            self.since_key = 0 if kind == 5 else self.since_key + 1
            self.dropping = self.armed and self.since_key == LOSS_AFTER_KEY
            self.armed = self.armed and not self.dropping
        else:
            self.slice += 1
        if self.dropping and self.slice == SLICES - 1:
            self.dropping = False
            print("DROPPED picture %d" % self.picture, flush=True)
            return Gst.PadProbeReturn.DROP
        return Gst.PadProbeReturn.OK

    def arm(self):
        self.armed = True
        return True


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
    slice_losses = []
    for path, delimiters in (("/sliceloss", False), ("/slicelossaud", True)):
        slice_loss = SliceLossFactory(delimiters)
        slice_loss.set_shared(True)
        mounts.add_factory(path, slice_loss)
        factories.append(slice_loss)
        slice_losses.append(slice_loss)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, lambda: all([f.arm() for f in slice_losses]))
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
