# SPDX-License-Identifier: BSD-2-Clause
"""GStreamer's ULPFEC receiver for the interop checks: udpsrc ! [rtpreddec !] rtpstorage !
rtpjitterbuffer ! rtpulpfecdec ! udpsink, with the decoder reading the storage, which gst-launch cannot
wire. Prints what the decoder recovered.

    gst_ulpfec_rx.py PORT OUT_PORT RED_PT(0: none) ULPFEC_PT MEDIA_PT SECONDS SSRC"""
import sys

import gi

gi.require_version("Gst", "1.0")
from gi.repository import GLib, Gst  # noqa: E402

Gst.init(None)
port, out_port, red_pt, fec_pt, media_pt = map(int, sys.argv[1:6])
# Inside RED the payload type changes on the way (rtpreddec): the caps leave it out.
caps = "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,ssrc=(uint)%d" % int(sys.argv[7])
if not red_pt:
    caps += ",payload=%d" % media_pt
red = "rtpreddec pt=%d ! " % red_pt if red_pt else ""
pipe = Gst.parse_launch(
    "udpsrc port=%d caps=\"%s\" ! %s rtpstorage name=st size-time=2000000000 ! rtpjitterbuffer latency=200 "
    "do-lost=true ! rtpulpfecdec name=d pt=%d ! udpsink host=127.0.0.1 port=%d sync=false async=false"
    % (port, caps, red, fec_pt, out_port))
decoder = pipe.get_by_name("d")
decoder.set_property("storage", pipe.get_by_name("st").get_property("internal-storage"))
pipe.set_state(Gst.State.PLAYING)
loop = GLib.MainLoop()
GLib.timeout_add(int(float(sys.argv[6]) * 1000), loop.quit)
loop.run()
print("recovered %d unrecovered %d" % (decoder.get_property("recovered"), decoder.get_property("unrecovered")),
      flush=True)
pipe.set_state(Gst.State.NULL)
