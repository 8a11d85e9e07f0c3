#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause
"""GStreamer's receiving side of the playout comparison: rtpbin (AVPF) with its jitter buffer at
the given latency and do-retransmission, rtph265depay cutting access units, one file per access
unit (its modification time is when it was handed out). RTCP with the NACKs goes to the given
port. Ends once the RTP source has been quiet for two seconds after it started, or after a limit.

  gst_playout_receiver.py RTP_PORT RTCP_PEER_PORT LATENCY_MS OUT_DIR
"""
import os
import sys
import time

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402

CAPS = "application/x-rtp,media=video,clock-rate=90000,encoding-name=H265,payload=107"


def main():
    rtp_port, rtcp_peer, latency, out_dir = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    Gst.init(None)
    desc = ("udpsrc name=rtpsrc port=%d timeout=2000000000 buffer-size=8388608 caps=\"%s\" "
            "udpsrc name=rtcpsrc port=%d "
            "udpsink name=rtcpsink host=127.0.0.1 port=%d sync=false async=false "
            "rtph265depay name=depay ! video/x-h265,stream-format=byte-stream,alignment=au "
            "! multifilesink location=%s/au_%%05d" % (rtp_port, CAPS, rtp_port + 1, rtcp_peer, out_dir))
    pipe = Gst.parse_launch(desc)
    rb = Gst.ElementFactory.make("rtpbin", "rb")
    rb.set_property("rtp-profile", 3)  # AVPF
    rb.set_property("latency", latency)
    rb.set_property("do-retransmission", True)
    pipe.add(rb)
    rb.connect("request-pt-map", lambda _rb, _s, pt: Gst.Caps.from_string(CAPS) if pt == 107 else None)
    depay = pipe.get_by_name("depay")

    def pad_added(_rb, pad):
        if pad.get_name().startswith("recv_rtp_src_") and not depay.get_static_pad("sink").is_linked():
            pad.link(depay.get_static_pad("sink"))
    rb.connect("pad-added", pad_added)
    pipe.get_by_name("rtpsrc").link_pads("src", rb, "recv_rtp_sink_0")
    pipe.get_by_name("rtcpsrc").link_pads("src", rb, "recv_rtcp_sink_0")
    rb.link_pads("send_rtcp_src_0", pipe.get_by_name("rtcpsink"), "sink")
    # Early feedback goes out once per regular interval: GStreamer's default would hold NACKs for seconds.
    session = rb.emit("get-internal-session", 0)
    session.set_property("rtcp-min-interval", 100 * Gst.MSECOND)
    session.set_property("bandwidth", 20e6)
    pipe.set_state(Gst.State.PLAYING)
    bus, end = pipe.get_bus(), time.monotonic() + 60
    while time.monotonic() < end:
        msg = bus.timed_pop_filtered(100 * Gst.MSECOND, Gst.MessageType.ELEMENT | Gst.MessageType.ERROR)
        if msg is None:
            continue
        if msg.type == Gst.MessageType.ERROR:
            err, dbg = msg.parse_error()
            print("error: %s (%s)" % (err, dbg), file=sys.stderr)
            break
        st = msg.get_structure()
        if st is not None and st.get_name() == "GstUDPSrcTimeout" and os.listdir(out_dir):
            break
    pipe.set_state(Gst.State.NULL)


if __name__ == "__main__":
    main()
