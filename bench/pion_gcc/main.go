// SPDX-License-Identifier: BSD-2-Clause

// A sender driven by Pion's GCC (interceptor/pkg/gcc), for the congestion control rows of the
// benchmark suite: generic frames at 30 fps sized by GCC's target, in RTP packets carrying the
// transport-wide sequence number, paced by GCC's leaky bucket, to a quorix receiver whose
// transport-wide feedback comes back to GCC. Frames carry the same 16-byte header as cc_link_run's
// quorix sender (monotonic push time in microseconds, frame index, flow), so the receiver measures
// both alike. One line per frame on stdout: "frame <push us> <target bit/s> <bytes>".
//
// Built in GOPATH mode against Debian's sources:
//   GOPATH=/usr/share/gocode GO111MODULE=off go build -o pion_gcc bench/pion_gcc/main.go
//
// pion_gcc <destination host:port> <local media port> <local RTCP port> <seconds> <start bit/s> <max bit/s> <flow>
package main

import (
	"bufio"
	"encoding/binary"
	"fmt"
	"net"
	"os"
	"strconv"
	"syscall"
	"time"
	"unsafe"

	"github.com/pion/interceptor"
	"github.com/pion/interceptor/pkg/gcc"
	"github.com/pion/rtcp"
	"github.com/pion/rtp"
)

const (
	fps            = 30
	payloadSize    = 1200
	transportCCURI = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"
	extID          = 5
	ssrc           = 0x5eed0001
)

// CLOCK_MONOTONIC in microseconds: the clock cc_link_run's receivers measure against.
func monotonicUs() int64 {
	var ts syscall.Timespec
	syscall.Syscall(syscall.SYS_CLOCK_GETTIME, 1, uintptr(unsafe.Pointer(&ts)), 0)
	return ts.Sec*1000000 + ts.Nsec/1000
}

func atoi(s string) int {
	v, err := strconv.Atoi(s)
	if err != nil {
		fmt.Fprintln(os.Stderr, "bad number:", s)
		os.Exit(2)
	}
	return v
}

func main() {
	if len(os.Args) != 8 {
		fmt.Fprintln(os.Stderr, "usage: pion_gcc <host:port> <media port> <rtcp port> <seconds> <start> <max> <flow>")
		os.Exit(2)
	}
	dest, err := net.ResolveUDPAddr("udp4", os.Args[1])
	if err != nil {
		panic(err)
	}
	media, err := net.DialUDP("udp4", &net.UDPAddr{Port: atoi(os.Args[2])}, dest)
	if err != nil {
		panic(err)
	}
	feedback, err := net.ListenUDP("udp4", &net.UDPAddr{Port: atoi(os.Args[3])})
	if err != nil {
		panic(err)
	}
	seconds, start, max, flow := atoi(os.Args[4]), atoi(os.Args[5]), atoi(os.Args[6]), atoi(os.Args[7])

	bwe, err := gcc.NewSendSideBWE(gcc.SendSideBWEInitialBitrate(start), gcc.SendSideBWEMinBitrate(100000),
		gcc.SendSideBWEMaxBitrate(max))
	if err != nil {
		panic(err)
	}
	info := &interceptor.StreamInfo{SSRC: ssrc,
		RTPHeaderExtensions: []interceptor.RTPHeaderExtension{{URI: transportCCURI, ID: extID}}}
	writer := bwe.AddStream(info, interceptor.RTPWriterFunc(
		func(h *rtp.Header, payload []byte, _ interceptor.Attributes) (int, error) {
			buf, err := (&rtp.Packet{Header: *h, Payload: payload}).Marshal()
			if err != nil {
				return 0, err
			}
			return media.Write(buf)
		}))

	go func() {
		buf := make([]byte, 1500)
		for {
			n, err := feedback.Read(buf)
			if err != nil {
				return
			}
			if pkts, err := rtcp.Unmarshal(buf[:n]); err == nil {
				_ = bwe.WriteRTCP(pkts, nil)
			}
		}
	}()

	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	var seq, twcc uint16
	next := time.Now()
	for n := 0; n < seconds*fps; n++ {
		target := bwe.GetTargetBitrate()
		size := target / 8 / fps
		if size < 16 {
			size = 16
		}
		frame := make([]byte, size)
		pushed := monotonicUs()
		binary.LittleEndian.PutUint64(frame[0:], uint64(pushed))
		binary.LittleEndian.PutUint32(frame[8:], uint32(n))
		binary.LittleEndian.PutUint32(frame[12:], uint32(flow))
		ts := uint32(n) * 90000 / fps
		for off := 0; off < size; off += payloadSize {
			end := off + payloadSize
			if end > size {
				end = size
			}
			h := rtp.Header{Version: 2, PayloadType: 96, SequenceNumber: seq, Timestamp: ts, SSRC: ssrc,
				Marker: end == size && size > payloadSize}
			seq++
			ext := make([]byte, 2)
			binary.BigEndian.PutUint16(ext, twcc)
			twcc++
			if err := h.SetExtension(extID, ext); err != nil {
				panic(err)
			}
			if _, err := writer.Write(&h, frame[off:end], nil); err != nil {
				panic(err)
			}
		}
		fmt.Fprintf(out, "frame %d %d %d\n", pushed, target, size)
		next = next.Add(time.Second / fps)
		time.Sleep(time.Until(next))
	}
	time.Sleep(500 * time.Millisecond)
	_ = bwe.Close()
}
