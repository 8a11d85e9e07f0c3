// SPDX-License-Identifier: BSD-2-Clause
#pragma once

/// \file
/// Result codes, payload formats, flags, configuration keys and the thread-local error of the library.

#include <cstddef>
#include <cstdint>

/// Result of every call that can fail: non-negative values are statuses, negative ones failures.
typedef enum RTP_ERROR {
    /// A packet handler finished several frames (reception internals).
    RTP_MULTIPLE_PKTS_READY = 6,
    /// A packet handler finished one frame (reception internals).
    RTP_PKT_READY = 5,
    /// A packet handler changed or parsed the packet; later handlers still run.
    RTP_PKT_MODIFIED = 4,
    /// A packet handler did not take the packet.
    RTP_PKT_NOT_HANDLED = 3,
    /// A receive would have blocked or was interrupted; nothing was read.
    RTP_INTERRUPTED = 2,
    /// Not ready.
    RTP_NOT_READY = 1,
    /// Success.
    RTP_OK = 0,
    /// Unspecified failure (also: the stream is receive-only, or has no socket).
    RTP_GENERIC_ERROR = -1,
    /// Creating or configuring a socket failed.
    RTP_SOCKET_ERROR = -2,
    /// Binding a socket failed (port in use, address not local).
    RTP_BIND_ERROR = -3,
    /// A bad argument: null pointer, zero size, unknown key, out-of-range value, missing address or port.
    RTP_INVALID_VALUE = -4,
    /// Sending a datagram failed.
    RTP_SEND_ERROR = -5,
    /// An allocation failed.
    RTP_MEMORY_ERROR = -6,
    /// SSRC collision.
    RTP_SSRC_COLLISION = -7,
    /// Already initialised.
    RTP_INITIALIZED = -8,
    /// The stream has not finished its set-up.
    RTP_NOT_INITIALIZED = -9,
    /// Not supported: unknown payload format, contradictory flags, or not in this build.
    RTP_NOT_SUPPORTED = -10,
    /// Receiving a datagram failed.
    RTP_RECV_ERROR = -11,
    /// A wait ran out of time.
    RTP_TIMEOUT = -12,
    /// The named object does not exist (e.g. a stream the session does not hold).
    RTP_NOT_FOUND = -13,
    /// An SRTP/SRTCP authentication tag did not verify.
    RTP_AUTH_TAG_MISMATCH = -14,
} rtp_error_t;

/// Payload format of a stream, given to session::create_stream. It selects the packetisation, the
/// default payload type (the value itself), the default RTP clock rate and RTCP bandwidth.
/// Values not listed are refused with ::RTP_NOT_SUPPORTED.
typedef enum RTP_FORMAT {
    /// Generic payload: any bytes, fragmented with ::RCE_FRAGMENT_GENERIC; payload type 0.
    RTP_FORMAT_GENERIC = 0,
    /// G.711 mu-law (RFC 3551), generic payload handling; 8000 Hz.
    RTP_FORMAT_PCMU = 0,
    /// GSM 06.10, generic payload handling; 8000 Hz.
    RTP_FORMAT_GSM = 3,
    /// G.723.1, generic payload handling; 8000 Hz.
    RTP_FORMAT_G723 = 4,
    /// DVI4 at 8000 Hz, generic payload handling.
    RTP_FORMAT_DVI4_32 = 5,
    /// DVI4 at 16000 Hz, generic payload handling.
    RTP_FORMAT_DVI4_64 = 6,
    /// LPC, generic payload handling; 8000 Hz.
    RTP_FORMAT_LPC = 7,
    /// G.711 A-law, generic payload handling; 8000 Hz.
    RTP_FORMAT_PCMA = 8,
    /// G.722, generic payload handling; 8000 Hz RTP clock.
    RTP_FORMAT_G722 = 9,
    /// 16-bit linear PCM, two channels, 44100 Hz; generic payload handling.
    RTP_FORMAT_L16_STEREO = 10,
    /// 16-bit linear PCM, one channel, 44100 Hz; generic payload handling.
    RTP_FORMAT_L16_MONO = 11,
    /// G.728, generic payload handling; 8000 Hz.
    RTP_FORMAT_G728 = 15,
    /// DVI4 at 11025 Hz, generic payload handling.
    RTP_FORMAT_DVI4_441 = 16,
    /// DVI4 at 22050 Hz, generic payload handling.
    RTP_FORMAT_DVI4_882 = 17,
    /// G.729, generic payload handling; 8000 Hz.
    RTP_FORMAT_G729 = 18,
    /// G.726 at 40 kbit/s, generic payload handling; payload type 96.
    RTP_FORMAT_G726_40 = 96,
    /// G.726 at 32 kbit/s, generic payload handling; payload type 97.
    RTP_FORMAT_G726_32 = 97,
    /// G.726 at 24 kbit/s, generic payload handling; payload type 98.
    RTP_FORMAT_G726_24 = 98,
    /// G.726 at 16 kbit/s, generic payload handling; payload type 99.
    RTP_FORMAT_G726_16 = 99,
    /// G.729 Annex D, generic payload handling; payload type 100.
    RTP_FORMAT_G729D = 100,
    /// G.729 Annex E, generic payload handling; payload type 101.
    RTP_FORMAT_G729E = 101,
    /// GSM enhanced full rate, generic payload handling; payload type 102.
    RTP_FORMAT_GSM_EFR = 102,
    /// 8-bit linear PCM, generic payload handling; payload type 103.
    RTP_FORMAT_L8 = 103,
    /// VDVI, generic payload handling; payload type 104.
    RTP_FORMAT_VDVI = 104,
    /// Opus (RFC 7587, 48000 Hz): one Opus packet per RTP packet, never fragmented; payload type 105.
    RTP_FORMAT_OPUS = 105,
    /// H.264 (RFC 6184, packetization mode 1), 90 kHz; payload type 106.
    RTP_FORMAT_H264 = 106,
    /// H.265 (RFC 7798), 90 kHz; payload type 107.
    RTP_FORMAT_H265 = 107,
    /// H.266 (RFC 9328), 90 kHz; payload type 108.
    RTP_FORMAT_H266 = 108,
    /// V3C atlas and video sub-streams, 90 kHz; payload type 109.
    RTP_FORMAT_ATLAS = 109,
    /// VP8 (RFC 7741), 90 kHz; payload type 110.
    RTP_FORMAT_VP8 = 110,
    /// VP9 (RFC 9628), 90 kHz; payload type 111.
    RTP_FORMAT_VP9 = 111,
    /// AV1 (AOMedia RTP payload format), 90 kHz; a frame is one temporal unit in the low-overhead
    /// bitstream format; payload type 112.
    RTP_FORMAT_AV1 = 112,
} rtp_format_t;

/// Flags of one push (media_stream::push_frame), combined with |.
enum RTP_FLAGS {
    /// None.
    RTP_NO_FLAGS = 0,
    /// No effect; logs a warning.
    RTP_OBSOLETE = 1,
    /// No effect; logs a warning (same value as ::RTP_OBSOLETE).
    RTP_SLICE = 1,
    /// Packetise a private copy of the buffer, freed when the push completes; the caller may reuse its buffer at once.
    RTP_COPY = 2,
    /// H.26x: the buffer is exactly one NAL unit without a start code; no start-code scan.
    RTP_NO_H26X_SCL = 4,
    /// H.26x: do not aggregate small NAL units of the frame into one packet.
    RTP_H26X_DO_NOT_AGGR = 8,
};

/// Enable flags of a stream, combined with | and given once to session::create_stream; they cannot
/// be changed afterwards.
enum RTP_CTX_ENABLE_FLAGS {
    /// None.
    RCE_NO_FLAGS = 0,
    /// No effect; create_stream logs a warning.
    RCE_OBSOLETE = 1,
    /// The stream only sends; its single port argument is the destination port.
    RCE_SEND_ONLY = 1 << 1,
    /// The stream only receives; its single port argument is the local port; pushes are refused.
    RCE_RECEIVE_ONLY = 1 << 2,
    /// Protect RTP and RTCP with SRTP/SRTCP (crypto build only); needs a key management flag.
    RCE_SRTP = 1 << 3,
    /// SRTP keys from a ZRTP key agreement run while the stream is created; with ::RCE_SRTP_KMNGMNT_USER
    /// creation fails with ::RTP_NOT_SUPPORTED.
    RCE_SRTP_KMNGMNT_ZRTP = 1 << 4,
    /// SRTP keys given by the application with media_stream::add_srtp_ctx; the stream starts then.
    RCE_SRTP_KMNGMNT_USER = 1 << 5,
    /// H.26x/V3C reception hands out NAL units without a start code.
    RCE_NO_H26X_PREPEND_SC = 1 << 6,
    /// H.26x reception drops inter frames after a loss until the next intra frame.
    RCE_H26X_DEPENDENCY_ENFORCEMENT = 1 << 7,
    /// Generic frames larger than one packet are split on sending and rebuilt on reception.
    RCE_FRAGMENT_GENERIC = 1 << 8,
    /// The socket sends a frame's packets in batches of up to 1024 datagrams per system call.
    RCE_SYSTEM_CALL_CLUSTERING = 1 << 9,
    /// SRTP authenticates but does not encrypt.
    RCE_SRTP_NULL_CIPHER = 1 << 10,
    /// SRTP packets carry an authentication tag; the payload size shrinks by 10 bytes.
    RCE_SRTP_AUTHENTICATE_RTP = 1 << 11,
    /// SRTP reception rejects replayed packets; implies ::RCE_SRTP_AUTHENTICATE_RTP.
    RCE_SRTP_REPLAY_PROTECTION = 1 << 12,
    /// Run RTCP for the stream, on the RTP port + 1 unless ::RCE_RTCP_MUX.
    RCE_RTCP = 1 << 13,
    /// Keep NAT bindings open with keep-alive datagrams while the stream is idle.
    RCE_HOLEPUNCH_KEEPALIVE = 1 << 14,
    /// 192-bit SRTP master keys (24 bytes); not with ZRTP; with ::RCE_SRTP_KEYSIZE_256 creation fails
    /// with ::RTP_NOT_SUPPORTED.
    RCE_SRTP_KEYSIZE_192 = 1 << 15,
    /// 256-bit SRTP master keys (32 bytes); not with ZRTP.
    RCE_SRTP_KEYSIZE_256 = 1 << 16,
    /// This stream performs the ZRTP Diffie-Hellman exchange (the default ZRTP mode).
    RCE_ZRTP_DIFFIE_HELLMAN_MODE = 1 << 17,
    /// This stream derives its keys in ZRTP multistream mode after another stream of the session.
    RCE_ZRTP_MULTISTREAM_MODE = 1 << 18,
    /// Space frames by the configured frame rate (::RCC_FPS_NUMERATOR / ::RCC_FPS_DENOMINATOR).
    RCE_FRAME_RATE = 1 << 19,
    /// Spread a frame's packets over the frame interval.
    RCE_PACE_FRAGMENT_SENDING = 1 << 20,
    /// RTCP shares the RTP port and socket (RFC 5761) instead of port + 1.
    RCE_RTCP_MUX = 1 << 21,
    /// SRTP's HMAC-SHA1 authentication keys are derived with RFC 3711's 160 bits (default: 128).
    RCE_SRTP_AUTH_KEY_160 = 1 << 22,
    /// Loss recovery with RTCP feedback (RFC 4585): gaps are asked for again with Generic NACKs and
    /// answered from a history of sent packets, lost key pictures are asked for with PLI; needs
    /// ::RCE_RTCP and both addresses and ports. Without it nothing on the wire changes.
    RCE_NACK = 1 << 23,
    /// Transport-wide congestion feedback: registers the transport-wide sequence number extension
    /// (::RCC_TRANSPORT_CC_EXT_ID), sends TWCC (or RFC 8888) feedback as a receiver every
    /// ::RCC_TRANSPORT_CC_INTERVAL while media arrives, and takes it in as a sender
    /// (stream_stats::feedback). Needs ::RCE_RTCP and both addresses and ports, like ::RCE_NACK.
    RCE_TRANSPORT_CC = 1 << 24,
    /// Congestion control: a bandwidth estimate, a pacer and a target bit rate for the encoder; implies
    /// ::RCE_TRANSPORT_CC and needs ::RCE_RTCP and both addresses and ports (::RTP_INVALID_VALUE
    /// otherwise). A push returns once its frame is queued (a borrowed buffer is copied); the pacer
    /// replaces ::RCE_FRAME_RATE and ::RCE_PACE_FRAGMENT_SENDING, which are refused with it
    /// (::RTP_NOT_SUPPORTED).
    RCE_CONGESTION_CONTROL = 1 << 25,
    /// H.26x reception hands out one frame per access unit instead of one per NAL unit: its NAL units
    /// in order, each behind a start code (none with ::RCE_NO_H26X_PREPEND_SC). A unit ends at its
    /// marker or where the next timestamp starts; one with a part missing is given up and counted
    /// (stream_stats::playout) unless ::RCC_INCOMPLETE_ACCESS_UNITS is 1. Changes nothing on sending.
    RCE_H26X_ACCESS_UNITS = 1 << 26,
    /// With ::RCE_SRTP: SRTP and SRTCP with AEAD_AES_128_GCM (RFC 7714) instead of counter mode and
    /// HMAC-SHA-1, AEAD_AES_256_GCM with ::RCE_SRTP_KEYSIZE_256. Every packet carries a 16-byte tag
    /// (implies ::RCE_SRTP_AUTHENTICATE_RTP; the payload size shrinks by 16 bytes), SRTCP is sent
    /// encrypted; media_stream::add_srtp_ctx reads a 12-byte salt. With ::RCE_SRTP_KEYSIZE_192,
    /// ::RCE_SRTP_NULL_CIPHER or ::RCE_SRTP_KMNGMNT_ZRTP creation fails with ::RTP_NOT_SUPPORTED.
    RCE_SRTP_AES_GCM = 1 << 27,
    /// With ::RCE_SRTP: SRTP keys agreed with DTLS-SRTP (RFC 5764) on the stream's RTP port
    /// (media_stream::set_dtls_peer, start_dtls); the stream sends and accepts no media until then.
    /// Implies ::RCE_SRTP_AUTHENTICATE_RTP and RFC 3711's key derivation (::RCE_SRTP_AUTH_KEY_160).
    /// Profile SRTP_AES128_CM_SHA1_80; with ::RCE_SRTP_AES_GCM SRTP_AEAD_AES_128_GCM, then
    /// SRTP_AEAD_AES_256_GCM. With ::RCE_SRTP_KMNGMNT_USER, ::RCE_SRTP_KMNGMNT_ZRTP, a key-size flag or
    /// ::RCE_SRTP_NULL_CIPHER creation fails with ::RTP_NOT_SUPPORTED, without ::RCE_SRTP with
    /// ::RTP_INVALID_VALUE.
    RCE_SRTP_KMNGMNT_DTLS = 1 << 28,
    /// End marker, no effect.
    RCE_LAST = 1 << 29,
};

/// Configuration keys of media_stream::configure_ctx and media_stream::get_configuration_value. Every
/// key may be set while the stream runs; each says its unit and when the new value takes effect.
/// An unknown key or a value out of range is refused with ::RTP_INVALID_VALUE and one log line.
enum RTP_CTX_CONFIGURATION_FLAGS {
    /// No key; refused.
    RCC_NO_FLAGS = 0,
    /// Socket receive buffer, bytes (the kernel caps it at net.core.rmem_max); applies at once.
    RCC_UDP_RCV_BUF_SIZE = 1,
    /// Socket send buffer, bytes (capped at net.core.wmem_max); applies at once.
    RCC_UDP_SND_BUF_SIZE = 2,
    /// Reception ring buffer, bytes, shared by the streams of the socket; rebuilt at once, waiting datagrams kept.
    RCC_RING_BUFFER_SIZE = 3,
    /// Milliseconds after its first packet at which an incomplete H.26x frame is dropped as lost (default 500); applies
    /// at once.
    RCC_PKT_MAX_DELAY = 4,
    /// RTP payload type sent, 1 to 127 (default: the format's value); from the next packet.
    RCC_DYN_PAYLOAD_TYPE = 5,
    /// RTP clock rate, Hz (default: the format's); from the next frame.
    RCC_CLOCK_RATE = 6,
    /// Path MTU, bytes, from which packet and receive-buffer sizes derive (default 1492; RTP payload =
    /// MTU - 40, 10 less with ::RCE_SRTP_AUTHENTICATE_RTP, 16 with ::RCE_SRTP_AES_GCM), above those 40
    /// (50, 56) and at most 65535; reads back as set; from the next frame.
    RCC_MTU_SIZE = 7,
    /// Frame-rate numerator for paced sending, frames per second with ::RCC_FPS_DENOMINATOR, 1 or more
    /// (default 30); applies at once.
    RCC_FPS_NUMERATOR = 8,
    /// Frame-rate denominator, 1 or more (default 1); applies at once.
    RCC_FPS_DENOMINATOR = 9,
    /// The stream's own SSRC, 1 to 2^32 - 1; from the next packet.
    RCC_SSRC = 10,
    /// The only SSRC this stream accepts from the peer, 1 to 2^32 - 1; applies at once.
    RCC_REMOTE_SSRC = 11,
    /// RTCP session bandwidth, kbit/s, which sets the report interval; from the next interval.
    RCC_SESSION_BANDWIDTH = 12,
    /// Poll timeout of the reception threads, milliseconds, 0 to INT_MAX; from the next poll.
    RCC_POLL_TIMEOUT = 13,
    /// Microseconds (0 to 1000000, default 0) the reception threads keep polling the sockets after the
    /// last datagram before they block: no wake-up for a datagram that comes within it, for a core's
    /// worth of CPU per thread while they spin; from the next wait.
    RCC_BUSY_POLL = 14,
    /// 1: the port's socket is served by one of its two reception threads alone, which reads and runs
    /// the handlers in turn: the socket waits while a hook runs, however long. 0 (default): the same,
    /// but when that thread falls behind (a read finds a long backlog), stays in one run of the
    /// handlers (a slow hook) or stops reading while datagrams wait (it is not scheduled), the other
    /// thread reads the socket too until it has caught up. The other thread looks every 50 ms while
    /// datagrams come, every 2 ms above 100000 datagrams a second or after a look that found the
    /// handlers running, so a slow hook is noticed within about 52 ms; after a quiet spell its first
    /// look comes within RCC_POLL_TIMEOUT.
    /// Either way a datagram that finds the port idle runs on the thread that read it. Applies at once.
    RCC_INLINE_PROCESSING = 15,
    /// Most packets one stream's reassembly holds (rounded up to a power of two; default 16384).
    /// Fragments a window behind the newest are given up, and so are their frames.
    RCC_REASSEMBLY_WINDOW = 16,
    /// Most payload bytes, bytes, a stream's reassembly holds (default 64 MiB); beyond it the oldest
    /// incomplete frames go.
    RCC_REASSEMBLY_BYTES = 17,
    /// 1 (default): a batching socket (::RCE_SYSTEM_CALL_CLUSTERING) hands the kernel a frame's packets
    /// of one size (up to 64 datagrams, 64 KiB) as UDP segmentation offload buffers; the datagrams on
    /// the wire are the same. 0 turns it off for the whole socket while this stream is on it; from the
    /// next frame. ::RCE_PACE_FRAGMENT_SENDING streams never coalesce; a kernel or interface that
    /// refuses makes the socket send one datagram per message from then on (one INFO line).
    RCC_UDP_GSO = 18,
    /// 1 (default): the receiving socket takes coalesced reads (UDP GRO), split back into datagrams
    /// before any handler sees them; a kernel that refuses simply reads datagrams one by one. 0 turns
    /// it off for the whole socket while this stream is on it; applies at once (best before the peer
    /// sends: reads queued coalesced at that moment are dropped as too long).
    RCC_UDP_GRO = 19,
    /// Most sent packets kept for retransmission with ::RCE_NACK, 1 to 32768 (default 4096); a new
    /// count empties the history. Refused on a stream without ::RCE_NACK.
    RCC_NACK_HISTORY_PACKETS = 20,
    /// Milliseconds a sent packet stays retransmittable with ::RCE_NACK, 1 to 60000 (default 1000).
    RCC_NACK_HISTORY_MS = 21,
    /// Milliseconds a gap in the sequence numbers waits for reordered packets before it is asked for
    /// with ::RCE_NACK, 0 to 1000 (default 5).
    RCC_NACK_REORDER_WAIT = 22,
    /// RTX payload type (RFC 4588), 96 to 127, for both directions; 0 (default) retransmits the
    /// original packets themselves. With it, ::RCE_NACK answers a NACK with an RTX packet (own SSRC,
    /// own sequence numbers, the original sequence number before the original payload), and received
    /// packets of this type become the original packets of the stream's remote source before the
    /// SSRC demultiplexing, so ::RCC_REMOTE_SSRC filters on the original SSRC. Must differ from the
    /// stream's payload type and from the RTX payload types of other streams on its port; refused
    /// with RTP_NOT_SUPPORTED on an SRTP stream.
    RCC_RTX_PAYLOAD_TYPE = 23,
    /// SSRC of the RTX stream sent, 1 to 2^32 - 1 (default: the stream's own SSRC plus 0x52545800,
    /// modulo 2^32). Received RTX packets are recognised by their payload type, whatever their SSRC.
    RCC_RTX_SSRC = 24,
    /// 1 (default): the reception threads of the stream's port run at real-time FIFO priority where
    /// permitted; 0 puts them under normal scheduling (on some virtual machines wake-ups are faster
    /// so). Applies at once; on shared threads (::RCC_SHARED_THREADS) the last value any of their
    /// streams set holds, and a stream that set it hands it to the shared threads when it joins them.
    RCC_REALTIME_SCHEDULING = 25,
    /// 1: the stream's port is served by the two reception threads shared with every other port of
    /// the context that sets it, both waiting on all their sockets, so many ports cost a wake-up per
    /// burst instead of one per port. Each port keeps its own ring, handlers, hooks and settings;
    /// while receive hooks of two of them are slow, all of them wait. 0 (default): the port has two
    /// threads of its own. The setting for more than a few ports: with it a packet on any number of
    /// ports costs about what reading as many plain sockets does, where ports with threads of their
    /// own pay a wake-up each and the scheduler's work between hundreds of threads. Applies at once
    /// (for every stream of the port).
    RCC_SHARED_THREADS = 26,
    /// Playout delay of a receiving stream, milliseconds (0-10000, default 0: each frame is handed out
    /// as it completes): frames handed out in sequence-number order, a missing one waited for until
    /// its first packet's arrival (for one lost whole, the next packet's) plus the delay, then given
    /// up; one completing later is dropped. NACKs stop at that deadline. Any time, any stream that receives.
    RCC_PLAYOUT_DELAY = 27,
    /// Milliseconds between transport-wide feedback packets a receiving ::RCE_TRANSPORT_CC stream sends,
    /// 10-1000, default 50. Any time; only with ::RCE_TRANSPORT_CC.
    RCC_TRANSPORT_CC_INTERVAL = 28,
    /// 1: ::RCE_TRANSPORT_CC speaks RFC 8888 congestion control feedback instead of TWCC (0, the
    /// default); both ends must agree. Set it before media flows: switching forgets what was noted.
    RCC_TRANSPORT_CC_RFC8888 = 29,
    /// Header extension ID of the transport-wide sequence number with ::RCE_TRANSPORT_CC, 1-14
    /// (one-byte form), default 5; before the first push, and not an ID registered for another extension.
    RCC_TRANSPORT_CC_EXT_ID = 30,
    /// Lowest estimate of ::RCE_CONGESTION_CONTROL, bit/s (default 100000, at most ::RCC_MAX_BITRATE).
    RCC_MIN_BITRATE = 31,
    /// Estimate of ::RCE_CONGESTION_CONTROL before the first feedback, bit/s (default 300000, held within the
    /// minimum and maximum). Set on a running estimate, the bounds apply from where it is.
    RCC_START_BITRATE = 32,
    /// Highest estimate of ::RCE_CONGESTION_CONTROL, bit/s (default 20000000, at least ::RCC_MIN_BITRATE).
    RCC_MAX_BITRATE = 33,
    /// Milliseconds a pushed frame may wait in the ::RCE_CONGESTION_CONTROL pacer before it is dropped whole and
    /// counted (1 to 10000, default 300); a frame whose first packet left is always sent whole.
    RCC_PACER_MAX_DELAY = 34,
    /// Lower bound of the adaptive playout delay, milliseconds (0-10000, default 0). Below ::RCC_PLAYOUT_DELAY_MAX the
    /// delay is adaptive (::RCC_PLAYOUT_DELAY is not used then): the 95th percentile of the frames' delay variation
    /// plus one round trip with ::RCE_NACK, within the two bounds, from the upper one until measured.
    RCC_PLAYOUT_DELAY_MIN = 35,
    /// Upper bound of the adaptive playout delay, milliseconds (0-10000, default 0).
    RCC_PLAYOUT_DELAY_MAX = 36,
    /// 1: ::RCE_H26X_ACCESS_UNITS hands out access units with a NAL unit missing instead of giving them up (default
    /// 0). Any time.
    RCC_INCOMPLETE_ACCESS_UNITS = 37,
    /// Most frames a playout delay or an access unit holds back (1-1000000, default 8192; each NAL unit of an access
    /// unit counts); beyond it the oldest unit is given up and counted. Their bytes are bounded by
    /// ::RCC_REASSEMBLY_BYTES as well.
    RCC_PLAYOUT_MAX_FRAMES = 38,
    /// Payload type of ULPFEC (RFC 5109) packets, 96-127 (0, the default, is off); setting it turns ULPFEC on,
    /// sent and received, on the media SSRC and in its sequence space. Each frame's packets are protected in
    /// groups of up to 20, closed at the frame's end; retransmissions are not protected. Media packets leave
    /// 19 bytes of the MTU for the FEC headers. Refused with ::RTP_NOT_SUPPORTED on an
    /// ::RCE_PACE_FRAGMENT_SENDING stream.
    RCC_ULPFEC_PAYLOAD_TYPE = 39,
    /// Payload type of RED (RFC 2198), 96-127 (0, the default, is off); with ::RCC_ULPFEC_PAYLOAD_TYPE, media
    /// and ULPFEC both travel as the primary block of RED packets, as browsers and GStreamer's rtpredenc send
    /// them.
    RCC_RED_PAYLOAD_TYPE = 40,
    /// ULPFEC protection level: FEC packets per 100 media packets, 1-100 (default 20), rounded up per group.
    RCC_FEC_PERCENT = 41,
    /// ULPFEC masks: 0 spread (default; random loss and bursts up to the group's FEC count), 1 consecutive
    /// (one loss per run of neighbours).
    RCC_FEC_MASK = 42,
    /// SMPTE ST 2022-1 FEC matrix columns (L), 0-255 (0, the default, is off); with ::RCC_ST2022_1_ROWS,
    /// L x D at most 256, turns it on: column FEC to and from the media port + 2, row FEC + 4. Refused with
    /// ::RTP_NOT_SUPPORTED on an SRTP stream (the FEC packets have SSRC 0 and numbers of their own).
    RCC_ST2022_1_COLUMNS = 43,
    /// SMPTE ST 2022-1 FEC matrix rows (D), 0-255 (0, the default, is off); see ::RCC_ST2022_1_COLUMNS.
    RCC_ST2022_1_ROWS = 44,
    /// Most receive-ring slots of the stream's port that frames of one packet handed out may keep their
    /// payload in, 0 to 4096 (default 64; 0 copies every payload). Such a frame's payload stays where it
    /// was read, and its slot takes a spare block, so a frame kept long never holds up the ring; beyond
    /// the count a frame gets a copy. dealloc_frame() gives the slot back. A kept frame stays valid after
    /// its stream is destroyed: the ring's memory goes with the last of them. Applies to the whole port
    /// (the ring is rebuilt, datagrams waiting in it kept). An H.26x unit's start code is written over
    /// the last header bytes of the datagram (rtp_frame::dgram) in front of it.
    RCC_LENT_RING_SLOTS = 45,
    /// End marker; refused.
    RCC_LAST = 46,
};

/// Reason of the last failure of a call that returns a pointer, per thread. Written only where a call
/// documents it (stream creation, pull_frame, alloc_zrtp_frame) and never reset: meaningful right
/// after a call that returned null.
extern thread_local rtp_error_t rtp_errno;

/// The library's namespace.
namespace quorix {

/// The code's name and what it means, for messages: "RTP_INVALID_VALUE: invalid argument". A value
/// that is no code gives "unknown result code". The text is static, never null; thread-safe.
const char *error_string(rtp_error_t error);

} // namespace quorix
