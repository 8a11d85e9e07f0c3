#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Fails when a file of a layer below the transport reaches a transport header.

The payload formats, the frame queue, RTCP, SRTP, ZRTP, loss recovery, RTX and SDP build, protect
and parse the datagrams that the transport moves; they share the buffer types of src/buffers.hh and
send through the datagram_sender interface. Only the transport itself (sockets, their factory, the
reception flow and its threads, polling, the keep-alive) and the stream set-up above it include the
transport's headers. Includes are followed through the headers of src/, so a header that brings the
socket in through another is caught too; the chain is printed.

Usage: check_layers.py [repository root]   (default: the repository this script is in)
"""

import fnmatch
import os
import re
import sys

# Layer name, then the files it is made of (globs relative to the root).
LAYERS = [
    ("payload formats", ["src/formats/*"]),
    ("RTP state and frame queue", ["src/rtp.*", "src/frame_queue.*", "src/packet_record.*"]),
    ("RTX", ["src/rtx.*", "src/rtx_routes.*"]),
    ("RTP header extensions", ["src/rtp_extension*"]),
    ("RTCP", ["src/rtcp*", "src/twcc*"]),
    ("SRTP", ["src/srtp/*", "src/crypto*"]),
    ("ZRTP", ["src/zrtp*", "src/zrtp/*"]),
    ("DTLS-SRTP keying", ["src/dtls/*"]),
    ("loss recovery", ["src/recovery/*"]),
    ("playout buffer", ["src/playout/*"]),
    ("FEC", ["src/fec/*"]),
    ("SDP", ["src/sdp.*"]),
    ("congestion control", ["src/cc/*"]),
]

# The RTCP reader is the RTCP port's receiving thread: a transport piece, like the reception flow.
# rtcp.cc binds, sets up and releases the RTCP port of its stream through the socket factory.
NOT_IN_LAYERS = {
    "src/rtcp_reader.cc": "the RTCP port's reading thread belongs to the transport",
    "src/rtcp_reader.hh": "the RTCP port's reading thread belongs to the transport",
    "src/rtcp.cc": "binds and releases the stream's own RTCP port through the socket factory",
}

TRANSPORT_HEADERS = {
    "socket.hh",
    "socketfactory.hh",
    "send_batch.hh",
    "poll.hh",
    "reception_flow.hh",
    "reception_threads.hh",
    "holepuncher.hh",
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def quoted_includes(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return [m.group(1) for m in (INCLUDE.match(line) for line in f) if m]


def resolve(root, including, name):
    """The file an include names: beside the including file, else under src/. None if neither."""
    for base in (os.path.dirname(including), os.path.join(root, "src")):
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(candidate):
            return candidate
    return None


def transport_chain(root, path):
    """The include chain from path to the first transport header it reaches, or None."""
    seen = {path}
    stack = [(path, [])]
    while stack:
        current, chain = stack.pop()
        for name in quoted_includes(current):
            target = resolve(root, current, name)
            rel = os.path.relpath(target, root) if target else name
            if os.path.dirname(rel) == "src" and os.path.basename(rel) in TRANSPORT_HEADERS:
                return chain + [rel]
            if target and target not in seen:
                seen.add(target)
                stack.append((target, chain + [rel]))
    return None


def layer_files(root):
    sources = []
    for directory, _, names in os.walk(os.path.join(root, "src")):
        for name in names:
            if name.endswith((".cc", ".hh")):
                sources.append(os.path.relpath(os.path.join(directory, name), root))
    for layer, globs in LAYERS:
        for rel in sorted(sources):
            if rel not in NOT_IN_LAYERS and any(fnmatch.fnmatch(rel, g) for g in globs):
                yield layer, rel


def main(argv):
    root = os.path.abspath(argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    if not os.path.isdir(os.path.join(root, "src")):
        print(f"check_layers: no src/ under {root}", file=sys.stderr)
        return 2
    failures = 0
    for layer, rel in layer_files(root):
        chain = transport_chain(root, os.path.join(root, rel))
        if chain:
            print(f"{rel} ({layer}) reaches the transport: {' -> '.join([rel] + chain)}", file=sys.stderr)
            failures += 1
    if failures:
        print("check_layers: include src/buffers.hh for the buffer types, send through datagram_sender.hh",
              file=sys.stderr)
        return 1
    print("check_layers: no layer below the transport includes its headers")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
