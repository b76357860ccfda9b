#!/usr/bin/python3
"""GStreamer's own player of an RTSP stream to an X window, for the pull benchmark:
rtspsrc latency=0 ! rtph264depay ! avdec_h264 ! videoconvert ! ximagesink, the window
drawn as each picture arrives. Each picture's frame number (16 bars, white is a one,
across the upper quarter line) is printed as ximagesink takes it:
"SHOWN <number> <monotonic ns>".
Usage: gst_screen.py rtsp://host:port/counter
"""
import sys
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstVideo", "1.0")
from gi.repository import GLib, Gst, GstVideo  # noqa: E402

BARS = 16
RGB4 = ("BGRx", "RGBx", "xRGB", "xBGR", "BGRA", "RGBA", "ARGB", "ABGR")  # what ximagesink takes


def main():
    Gst.init(None)
    pipeline = Gst.parse_launch(
        "rtspsrc location=%s latency=0 protocols=tcp ! rtph264depay ! avdec_h264 ! videoconvert "
        "! ximagesink name=sink sync=false" % sys.argv[1])
    pad = pipeline.get_by_name("sink").get_static_pad("sink")

    def on_buffer(pad, info):
        now = time.monotonic_ns()
        caps = pad.get_current_caps()
        video = GstVideo.VideoInfo.new_from_caps(caps) if caps else None
        if not video or GstVideo.VideoFormat.to_string(video.finfo.format) not in RGB4:
            return Gst.PadProbeReturn.OK
        ok, mapped = info.get_buffer().map(Gst.MapFlags.READ)
        if not ok:
            return Gst.PadProbeReturn.OK
        try:
            width, stride, step = video.width, video.stride[0], 4
            row = (video.height // 4) * stride
            number = 0
            for b in range(BARS):
                x = (2 * b + 1) * width // (2 * BARS)
                pixel = mapped.data[row + x * step: row + x * step + step]
                # white has its three colour bytes high, black none (the fourth byte may be either)
                number = (number << 1) | (1 if sum(1 for v in pixel if v > 128) >= 3 else 0)
        finally:
            info.get_buffer().unmap(mapped)
        print("SHOWN %d %d" % (number, now), flush=True)
        return Gst.PadProbeReturn.OK

    pad.add_probe(Gst.PadProbeType.BUFFER, on_buffer)
    loop = GLib.MainLoop()
    bus = pipeline.get_bus()
    bus.add_signal_watch()
    bus.connect("message::error", lambda *_: loop.quit())
    bus.connect("message::eos", lambda *_: loop.quit())
    pipeline.set_state(Gst.State.PLAYING)
    try:
        loop.run()
    finally:
        pipeline.set_state(Gst.State.NULL)


if __name__ == "__main__":
    main()
