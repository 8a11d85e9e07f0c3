# SPDX-License-Identifier: BSD-2-Clause
"""A lossy relay between a sender and a receiver on loopback, for the loss recovery checks.

RTP from the sender goes on to the receiver with every Nth original media packet dropped, up to
a number of drops, so the stream goes on well after the last one: a loss at the very end can
only be seen by a receiver's timer, and a sender may have let go of its history by then. A
packet sent again, plain or as RTX, always passes, so each loss is recovered or not in one
round. RTCP goes both ways untouched. The relay notes what it dropped, what came back and
which feedback the receiver sent (RFC 4585: Generic NACK is PT 205 FMT 1, PLI PT 206 FMT 1).

      sender RTP  --> [rtp_in]   relay   [rtp_out]  --> receiver RTP port
      sender RTCP <-> [rtcp_in]  relay   [rtcp_out] <-> receiver RTCP port
"""
import select
import socket
import struct
import threading


def rtcp_feedback(data):
    """(kind, media SSRC, lost sequence numbers) of each feedback packet of a compound."""
    out, pos = [], 0
    while pos + 4 <= len(data):
        fmt, pt = data[pos] & 0x1F, data[pos + 1]
        length = (struct.unpack_from("!H", data, pos + 2)[0] + 1) * 4
        body = data[pos:pos + length]
        if len(body) < length:
            break
        if pt == 205 and fmt == 1 and length >= 16:
            media = struct.unpack_from("!I", body, 8)[0]
            lost = []
            for off in range(12, length, 4):
                pid, blp = struct.unpack_from("!HH", body, off)
                lost.append(pid)
                lost += [(pid + i + 1) & 0xFFFF for i in range(16) if blp & (1 << i)]
            out.append(("nack", media, lost))
        elif pt == 206 and fmt == 1 and length >= 12:
            out.append(("pli", struct.unpack_from("!I", body, 8)[0], []))
        pos += length
    return out


class LossyRelay(threading.Thread):
    def __init__(self, rtp_in, rtcp_in, rtp_out, rtcp_out, receiver_rtp, receiver_rtcp, sender_rtcp,
                 media_pt, drop_every, max_drops, host="127.0.0.1"):
        super().__init__(daemon=True)
        self.host, self.media_pt, self.drop_every, self.max_drops = host, media_pt, drop_every, max_drops
        self.receiver_rtp, self.receiver_rtcp, self.sender_rtcp = receiver_rtp, receiver_rtcp, sender_rtcp
        self.socks = {}
        for name, port in (("rtp_in", rtp_in), ("rtcp_in", rtcp_in), ("rtp_out", rtp_out), ("rtcp_out", rtcp_out)):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
            s.bind((host, port))
            self.socks[name] = s
        self.stop_flag = threading.Event()
        self.seen = set()        # (SSRC, sequence number) of the original media packets
        self.originals = 0
        self.dropped = []        # sequence numbers dropped
        self.resent_plain = []   # media packets seen a second time
        self.rtx = []            # packets of another payload type (RTX): their OSN
        self.feedback = []       # from the receiver
        self.sender_rtcp_packets = 0

    def run(self):
        by_fd = {s.fileno(): name for name, s in self.socks.items()}
        while not self.stop_flag.is_set():
            ready, _, _ = select.select(list(self.socks.values()), [], [], 0.05)
            for s in ready:
                name = by_fd[s.fileno()]
                try:
                    data = s.recv(65536)
                except OSError:
                    continue
                self.forward(name, data)

    def forward(self, name, data):
        if name == "rtp_in":
            if self.pass_rtp(data):
                self.socks["rtp_out"].sendto(data, (self.host, self.receiver_rtp))
        elif name == "rtcp_in":
            self.sender_rtcp_packets += 1
            self.socks["rtcp_out"].sendto(data, (self.host, self.receiver_rtcp))
        elif name == "rtcp_out":
            self.feedback += rtcp_feedback(data)
            self.socks["rtcp_in"].sendto(data, (self.host, self.sender_rtcp))

    def pass_rtp(self, data):
        if len(data) < 12 or data[0] >> 6 != 2:
            return True
        pt = data[1] & 0x7F
        seq, ssrc = struct.unpack_from("!H", data, 2)[0], struct.unpack_from("!I", data, 8)[0]
        if pt != self.media_pt:
            if len(data) >= 14:
                self.rtx.append(struct.unpack_from("!H", data, 12)[0])
            return True
        if (ssrc, seq) in self.seen:
            self.resent_plain.append(seq)
            return True
        self.seen.add((ssrc, seq))
        self.originals += 1
        if self.originals % self.drop_every == 0 and len(self.dropped) < self.max_drops:
            self.dropped.append(seq)
            return False
        return True

    def stop(self):
        self.stop_flag.set()
        self.join(5)
        for s in self.socks.values():
            s.close()

    def nacked(self):
        return sorted({q for kind, _, lost in self.feedback if kind == "nack" for q in lost})

    def all_resent(self):
        return set(self.dropped) <= set(self.rtx) | set(self.resent_plain)

    def summary(self):
        kinds = [k for k, _, _ in self.feedback]
        return ("relay: %d original media packets, %d dropped %s; receiver sent %d NACKs (for %s) and %d PLIs; "
                "sent again: %d plain %s, %d RTX %s" % (
                    self.originals, len(self.dropped), self.dropped, kinds.count("nack"), self.nacked(),
                    kinds.count("pli"), len(self.resent_plain), sorted(set(self.resent_plain)), len(self.rtx),
                    sorted(set(self.rtx))))
