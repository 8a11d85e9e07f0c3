// SPDX-License-Identifier: BSD-2-Clause

// A Pion peer for RFC 8888 congestion control feedback, built offline in GOPATH mode against
// Debian's Go sources:
//
//	pion_ccfb feedback -listen RTP_PORT -to RTCP_PORT -ms N
//	    receives RTP, and every 50 ms sends the feedback that pion/interceptor's rfc8888 recorder
//	    builds, after an empty receiver report.
//	pion_ccfb send -to RTP_PORT -listen RTCP_PORT -packets N -start SEQ
//	    sends N RTP packets, one a millisecond, and parses the RTCP that comes back with pion/rtcp;
//	    prints what the RFC 8888 reports about its own SSRC said of each packet.
//
// pion/rtcp 1.2 takes a block's num_reports for the offset of its last report, one less than the
// count of reports that RFC 8888 section 3.1 puts there: the blocks it writes are given their count
// before they leave, and the one report too many it reads from each block is dropped.
package main

import (
	"flag"
	"fmt"
	"net"
	"os"
	"time"

	"github.com/pion/interceptor/pkg/rfc8888"
	"github.com/pion/rtcp"
	"github.com/pion/rtp"
)

const ownSSRC = 0x5eed1234

func udp(port int) *net.UDPConn {
	c, err := net.ListenUDP("udp4", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1), Port: port})
	if err != nil {
		fmt.Fprintln(os.Stderr, "pion_ccfb:", err)
		os.Exit(1)
	}
	return c
}

func feedback(listen, to, ms int) {
	conn := udp(listen)
	dst := &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1), Port: to}
	out, err := net.DialUDP("udp4", nil, dst)
	if err != nil {
		fmt.Fprintln(os.Stderr, "pion_ccfb:", err)
		os.Exit(1)
	}
	rec := rfc8888.NewRecorder()
	end := time.Now().Add(time.Duration(ms) * time.Millisecond)
	next := time.Now().Add(50 * time.Millisecond)
	buf := make([]byte, 65536)
	packets, reports := 0, 0
	for time.Now().Before(end) {
		_ = conn.SetReadDeadline(next)
		if n, err := conn.Read(buf); err == nil {
			var p rtp.Packet
			if p.Unmarshal(buf[:n]) == nil {
				rec.AddPacket(time.Now(), p.SSRC, p.SequenceNumber, 0)
				packets++
			}
		}
		if time.Now().Before(next) {
			continue
		}
		next = time.Now().Add(50 * time.Millisecond)
		if packets == 0 {
			continue
		}
		report := rec.BuildReport(time.Now(), 1200)
		b, err := marshalWithCounts(report)
		if err == nil {
			if _, err = out.Write(b); err == nil {
				reports++
			}
		}
	}
	fmt.Printf("pion_ccfb: received %d reports_sent %d\n", packets, reports)
}

// An empty receiver report, then the feedback with each block's num_reports set to its count.
func marshalWithCounts(report *rtcp.CCFeedbackReport) ([]byte, error) {
	rr, err := (&rtcp.ReceiverReport{SSRC: 0x77}).Marshal()
	if err != nil {
		return nil, err
	}
	fb, err := report.Marshal()
	if err != nil {
		return nil, err
	}
	at := 8 // common header and sender SSRC
	for _, block := range report.ReportBlocks {
		n := len(block.MetricBlocks)
		fb[at+6], fb[at+7] = byte(n>>8), byte(n)
		at += 8 + (n+n%2)*2
	}
	return append(rr, fb...), nil
}

func send(to, listen, count, start int) {
	rtcpConn := udp(listen)
	out, err := net.DialUDP("udp4", nil, &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1), Port: to})
	if err != nil {
		fmt.Fprintln(os.Stderr, "pion_ccfb:", err)
		os.Exit(1)
	}
	status := map[uint16]bool{} // the first word of the reports on each packet
	repeated, others, reports, malformed := 0, 0, 0, 0
	done := make(chan struct{})
	go func() {
		buf := make([]byte, 65536)
		for {
			_ = rtcpConn.SetReadDeadline(time.Now().Add(100 * time.Millisecond))
			n, err := rtcpConn.Read(buf)
			select {
			case <-done:
				return
			default:
			}
			if err != nil {
				continue
			}
			pkts, err := rtcp.Unmarshal(buf[:n])
			if err != nil {
				malformed++
				continue
			}
			for _, p := range pkts {
				r, ok := p.(*rtcp.CCFeedbackReport)
				if !ok {
					continue
				}
				reports++
				for _, block := range r.ReportBlocks {
					if block.MediaSSRC != ownSSRC {
						others++
						continue
					}
					metrics := block.MetricBlocks
					if len(metrics) > 0 {
						metrics = metrics[:len(metrics)-1]
					}
					for i, m := range metrics {
						seq := block.BeginSequence + uint16(i)
						if _, seen := status[seq]; seen {
							repeated++
							continue
						}
						status[seq] = m.Received
					}
				}
			}
		}
	}()
	payload := make([]byte, 1000)
	for i := 0; i < count; i++ {
		p := rtp.Packet{Header: rtp.Header{Version: 2, PayloadType: 96, SequenceNumber: uint16(start + i),
			Timestamp: uint32(i * 90), SSRC: ownSSRC}, Payload: payload}
		b, _ := p.Marshal()
		_, _ = out.Write(b)
		time.Sleep(time.Millisecond)
	}
	deadline := time.Now().Add(3 * time.Second)
	for time.Now().Before(deadline) && len(status) < count {
		time.Sleep(50 * time.Millisecond)
	}
	time.Sleep(200 * time.Millisecond)
	close(done)
	received := 0
	for _, r := range status {
		if r {
			received++
		}
	}
	fmt.Printf("pion_ccfb: sent %d reported %d received %d repeated %d other_blocks %d reports %d malformed %d\n",
		count, len(status), received, repeated, others, reports, malformed)
}

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: pion_ccfb feedback|send [flags]")
		os.Exit(2)
	}
	fs := flag.NewFlagSet(os.Args[1], flag.ExitOnError)
	listen := fs.Int("listen", 0, "local port")
	to := fs.Int("to", 0, "remote port")
	ms := fs.Int("ms", 5000, "run time of feedback")
	packets := fs.Int("packets", 1000, "packets to send")
	start := fs.Int("start", 65000, "first sequence number")
	_ = fs.Parse(os.Args[2:])
	switch os.Args[1] {
	case "feedback":
		feedback(*listen, *to, *ms)
	case "send":
		send(*to, *listen, *packets, *start)
	default:
		os.Exit(2)
	}
}
