#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause
"""A GStreamer rtpbin receiver (AVPF, the transport-wide extension in its caps) for cc_link_run
--gst: it takes a congestion-controlled quorix stream in and sends GStreamer's own transport-wide
feedback back, so the sender's estimator runs on feedback made by an independent implementation.

gst_twcc_receiver.py <local address> <rtp port> <sender address> <sender rtcp port> <seconds>
"""
import sys
import time

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402

TWCC_URI = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"
EXT_ID = 5  # quorix's default RCC_TRANSPORT_CC_EXT_ID


def main():
    local, port, peer, peer_rtcp, seconds = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), float(
        sys.argv[5])
    Gst.init(None)
    caps = ("application/x-rtp,media=video,clock-rate=90000,encoding-name=X-GENERIC,payload=96,extmap-%d=%s"
            % (EXT_ID, TWCC_URI))
    pipe = Gst.parse_launch(
        "udpsrc name=rtpsrc address=%s port=%d caps=\"%s\" buffer-size=4194304 "
        "udpsrc name=rtcpsrc address=%s port=%d "
        "udpsink name=rtcpsink host=%s port=%d sync=false async=false" % (local, port, caps, local, port + 1, peer,
                                                                          peer_rtcp))
    rb = Gst.ElementFactory.make("rtpbin", "rb")
    rb.set_property("rtp-profile", 3)  # AVPF: feedback as soon as it is due
    pipe.add(rb)
    pipe.get_by_name("rtpsrc").link_pads("src", rb, "recv_rtp_sink_0")
    pipe.get_by_name("rtcpsrc").link_pads("src", rb, "recv_rtcp_sink_0")
    rb.link_pads("send_rtcp_src_0", pipe.get_by_name("rtcpsink"), "sink")

    def added(_rb, pad):
        if pad.get_name().startswith("recv_rtp_src"):
            sink = Gst.ElementFactory.make("fakesink", None)
            sink.set_property("async", False)
            pipe.add(sink)
            sink.sync_state_with_parent()
            pad.link(sink.get_static_pad("sink"))

    rb.connect("pad-added", added)
    session = rb.emit("get-internal-session", 0)
    session.set_property("rtcp-min-interval", 50 * Gst.MSECOND)
    session.set_property("bandwidth", 50e6)
    pipe.set_state(Gst.State.PLAYING)
    time.sleep(seconds)
    pipe.set_state(Gst.State.NULL)


if __name__ == "__main__":
    main()
