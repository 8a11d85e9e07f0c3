#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause
"""Interop checks of quorix against independent peers (FFmpeg, GStreamer, tshark).

Each subcommand is one check; ctest runs them as a table (test/interop/CMakeLists.txt).
A check exits 0 on success, 1 on failure and 77 (ctest SKIP_RETURN_CODE) only when the
peer tool it needs is not installed. Every child runs under `timeout`, traffic stays on
loopback and only the ports given on the command line are used.
"""
import argparse
import os
import shutil
import sys
import tempfile

# The source tree stays clean when the checks run from it.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from crafted_input import cmd_bad_input  # noqa: E402
from harness import Failure, log  # noqa: E402
from peers import cmd_ffmpeg_recv, cmd_ffmpeg_send, cmd_gst_recv, cmd_gst_send, cmd_harness  # noqa: E402
from srtp_checks import (cmd_srtp_ffmpeg_recv, cmd_srtp_gst_recv, cmd_srtp_gst_send,  # noqa: E402
                         cmd_srtp_libsrtp_recv, cmd_srtp_libsrtp_send, cmd_srtp_libsrtp_wrap)
from tshark_checks import cmd_tshark_rtcp, cmd_tshark_rtcp_feedback, cmd_tshark_rtp  # noqa: E402
from rtcp_checks import cmd_sdp_receiver_gets_sr  # noqa: E402
from fec_checks import cmd_fec_gst_to_quorix, cmd_fec_quorix_to_gst  # noqa: E402
from twcc_checks import cmd_ccfb_pion, cmd_twcc_gst_to_quorix, cmd_twcc_quorix_to_gst, cmd_twcc_tshark  # noqa: E402
from recovery_checks import cmd_recovery_gst_harness, cmd_recovery_gst_to_quorix, cmd_recovery_quorix_to_gst  # noqa: E402,E501



def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.getcwd(), help="directory of the helper programs")
    ap.add_argument("--data", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "data"))
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    sub = ap.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("ffmpeg-recv"); s.add_argument("--codec", required=True); s.add_argument("--ip", type=int, default=4)
    s.add_argument("--mtu", type=int, default=0)
    s.add_argument("--generated-sdp", action="store_true", help="configure FFmpeg from quorix's write_sdp")
    s.add_argument("--ext", action="store_true", help="quorix puts header extensions on every packet")
    s.add_argument("--srtp", default="", help="SRTP profile of qx_srtp.hh; with --generated-sdp")
    s.add_argument("--batch", action="store_true", help="quorix batches its sends (segmentation offload)")
    s = sub.add_parser("gst-recv"); s.add_argument("--codec", required=True); s.add_argument("--mtu", type=int, default=0)
    s.add_argument("--ext", action="store_true", help="quorix puts header extensions on every packet")
    s.add_argument("--batch", action="store_true", help="quorix batches its sends (segmentation offload)")
    s = sub.add_parser("harness"); s.add_argument("--codec", required=True)
    s = sub.add_parser("gst-send"); s.add_argument("--codec", required=True); s.add_argument("--mode", required=True)
    s.add_argument("--config-interval", type=int, default=0)
    s.add_argument("--mtu", type=int, required=True)
    s = sub.add_parser("ffmpeg-send"); s.add_argument("--codec", required=True)
    s.add_argument("--pkt-size", type=int, default=1400); s.add_argument("--ip", type=int, default=4)
    s = sub.add_parser("tshark-rtp"); s.add_argument("--format", required=True)
    sub.add_parser("tshark-rtcp")
    sub.add_parser("tshark-rtcp-feedback")
    sub.add_parser("sdp-receiver-gets-sr").add_argument("--peer", choices=("ffmpeg", "gst"), required=True)
    s = sub.add_parser("bad-input"); s.add_argument("--codec", required=True)
    s.add_argument("--oversize", action="store_true", help="only the datagram larger than the receive buffer")
    for name in ("srtp-libsrtp-recv", "srtp-libsrtp-send", "srtp-gst-recv", "srtp-gst-send", "srtp-ffmpeg-recv"):
        s = sub.add_parser(name); s.add_argument("--profile", required=True)
        s.add_argument("--ext", action="store_true", help="quorix puts header extensions on every packet")
    s = sub.add_parser("srtp-libsrtp-wrap"); s.add_argument("--profile", required=True)
    s.add_argument("--direction", choices=("to-libsrtp", "from-libsrtp"), required=True)
    s.add_argument("--start", type=int, required=True); s.add_argument("--count", type=int, required=True)
    s.add_argument("--skip", default="", help="OFFSET:COUNT packets never protected, or lost")
    s.add_argument("--new-ssrc-at", type=int, default=-1, help="the sender restarts under a new SSRC here")
    for name in ("recovery-gst-harness", "recovery-quorix-to-gst", "recovery-gst-to-quorix"):
        s = sub.add_parser(name); s.add_argument("--codec", required=True)
        s.add_argument("--rtx", type=int, default=0, help="RTX payload type, 0 for plain retransmission")
    sub.add_parser("fec-quorix-to-gst-st2022-1")
    s = sub.add_parser("fec-gst-to-quorix"); s.add_argument("--format", choices=("ulpfec", "st2022-1"), required=True)
    for name in ("twcc-gst-to-quorix", "twcc-quorix-to-gst", "twcc-tshark"):
        sub.add_parser(name)
    sub.add_parser("ccfb-pion").add_argument("--direction", choices=("feedback", "parse"), required=True)
    for p in sub.choices.values():
        p.add_argument("--port", type=int, required=True)
    args = ap.parse_args()
    args.bin = os.path.abspath(args.bin)
    args.work = tempfile.mkdtemp(prefix="quorix-interop-")
    fn = {"ffmpeg-recv": cmd_ffmpeg_recv, "gst-recv": cmd_gst_recv, "harness": cmd_harness, "gst-send": cmd_gst_send,
          "ffmpeg-send": cmd_ffmpeg_send, "tshark-rtp": cmd_tshark_rtp, "tshark-rtcp": cmd_tshark_rtcp,
          "tshark-rtcp-feedback": cmd_tshark_rtcp_feedback, "sdp-receiver-gets-sr": cmd_sdp_receiver_gets_sr,
          "bad-input": cmd_bad_input, "srtp-libsrtp-recv": cmd_srtp_libsrtp_recv,
          "srtp-libsrtp-send": cmd_srtp_libsrtp_send, "srtp-gst-recv": cmd_srtp_gst_recv,
          "srtp-gst-send": cmd_srtp_gst_send, "srtp-ffmpeg-recv": cmd_srtp_ffmpeg_recv,
          "srtp-libsrtp-wrap": cmd_srtp_libsrtp_wrap,
          "recovery-gst-harness": cmd_recovery_gst_harness, "recovery-quorix-to-gst": cmd_recovery_quorix_to_gst,
          "recovery-gst-to-quorix": cmd_recovery_gst_to_quorix, "fec-gst-to-quorix": cmd_fec_gst_to_quorix,
          "fec-quorix-to-gst-st2022-1": cmd_fec_quorix_to_gst, "twcc-gst-to-quorix": cmd_twcc_gst_to_quorix,
          "twcc-quorix-to-gst": cmd_twcc_quorix_to_gst, "twcc-tshark": cmd_twcc_tshark,
          "ccfb-pion": cmd_ccfb_pion}[args.cmd]
    ok = False
    try:
        fn(args)
        ok = True
        log("PASS")
    except Failure as e:
        log("FAIL: %s" % e)
    except SystemExit:
        # A skipped check leaves nothing worth keeping.
        shutil.rmtree(args.work, ignore_errors=True)
        raise
    if ok and not args.keep:
        shutil.rmtree(args.work, ignore_errors=True)
    else:
        log("work directory kept: %s" % args.work)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
