// SPDX-License-Identifier: BSD-2-Clause
#pragma once

/// \file
/// The media stream: sending, receiving and configuring one RTP stream.

#include <quorix/frame.hh>
#include <quorix/stats.hh>
#include <quorix/util.hh>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quorix {

class rtcp;

/// The element header form of an RTP header extension (RFC 8285); it bounds the ID and length.
enum class extension_form {
    one_byte, ///< ID 1-14, 1-16 bytes
    two_byte, ///< ID 1-255, 0-255 bytes
};

/// Where an application's header extension element goes.
enum class extension_placement {
    first_packet, ///< the first packet of each frame given bytes for it
    every_packet, ///< every packet of each frame given bytes for it
};

/// The application's bytes of one registered header extension element, for one push; len must be the
/// registered length. The bytes are read during the push only.
struct extension_bytes {
    uint8_t id = 0;                ///< the registered ID
    const uint8_t *data = nullptr; ///< the element's bytes
    size_t len = 0;                ///< their number, the registered length
};

/// The optional arguments of one push: the RTP timestamp, the NTP time of sampling and header
/// extension bytes (extension_count entries at extensions).
struct push_options {
    bool has_ts = false;                         ///< ts is given; otherwise the clock stamps the frame
    uint32_t ts = 0;                             ///< the frame's RTP timestamp
    bool has_ntp = false;                        ///< ntp is given
    uint64_t ntp = 0;                            ///< NTP time of the frame's sampling (for SRs and ntp-64)
    const extension_bytes *extensions = nullptr; ///< application elements for this frame
    size_t extension_count = 0;                  ///< entries at extensions
};

/// Whether a session description may carry the stream's SRTP master key.
enum class sdp_keys {
    omit,                ///< never any key material
    include_crypto_line, ///< an a=crypto line (RFC 4568) with the master key and salt, in the clear
};

/// This side's part in a DTLS-SRTP handshake, as its a=setup attribute names it (RFC 4145, RFC 5763).
enum class dtls_setup {
    active,  ///< a=setup:active, the DTLS client: sends the first ClientHello
    passive, ///< a=setup:passive, the DTLS server: answers one
};

/// One RTP stream of a session: a local port and/or a remote address and port, a payload format and
/// its own SSRC. Created, started and owned by a session (session::create_stream); released with
/// session::destroy_stream.
///
/// Threads. Pushes may come from several threads at once: the stream sends one frame at a time, each
/// whole. The other calls are not meant to race with pushes or with each other (configure_ctx in
/// particular), except get_stats(), which is safe from any thread. Receive hooks run on one of the
/// library's two reception threads of the stream's socket, one call at a time.
class media_stream {
public:
    /// Stops RTCP (a last report with BYE), removes the stream from its socket and reception threads
    /// and releases its ports. Called by session::destroy_stream.
    ~media_stream();

    media_stream(const media_stream &) = delete;
    media_stream &operator=(const media_stream &) = delete;

    /// Sends one frame (for H.26x and V3C an access unit in Annex B form, or one NAL unit with
    /// ::RTP_NO_H26X_SCL) to the peer, synchronously: on return every packet has been handed to the
    /// socket. data stays the caller's and is only read (::RTP_COPY: a private copy is packetised); with
    /// SRTP a copy is encrypted. The RTP timestamp comes from the
    /// clock. rtp_flags are ::RTP_FLAGS. ::RTP_INVALID_VALUE for null data or zero
    /// length, ::RTP_GENERIC_ERROR on a receive-only stream; each logs one line. The last packet of a
    /// push carries the marker bit. One frame takes at most 5000 packets, about 7.2 MB at the default
    /// MTU (5000 times the payload size); a larger frame is refused whole, nothing of it sent, with
    /// ::RTP_INVALID_VALUE and one line naming the limit.
    rtp_error_t push_frame(const uint8_t *data, size_t data_len, int rtp_flags);
    /// As push_frame(const uint8_t *, size_t, int) with a buffer the stream owns and frees when the push
    /// completes.
    rtp_error_t push_frame(std::unique_ptr<uint8_t[]> data, size_t data_len, int rtp_flags);
    /// As push_frame(const uint8_t *, size_t, int) with the frame's RTP timestamp ts (clock-rate units).
    rtp_error_t push_frame(const uint8_t *data, size_t data_len, uint32_t ts, int rtp_flags);
    /// As push_frame(const uint8_t *, size_t, uint32_t, int), also giving the NTP time of sampling (for the
    /// RTP/NTP pair of sender reports).
    rtp_error_t push_frame(const uint8_t *data, size_t data_len, uint32_t ts, uint64_t ntp_ts, int rtp_flags);
    /// Owned buffer with an RTP timestamp.
    rtp_error_t push_frame(std::unique_ptr<uint8_t[]> data, size_t data_len, uint32_t ts, int rtp_flags);
    /// Owned buffer with an RTP timestamp and the NTP time of sampling.
    rtp_error_t push_frame(std::unique_ptr<uint8_t[]> data, size_t data_len, uint32_t ts, uint64_t ntp_ts,
                           int rtp_flags);

    /// As push_frame(const uint8_t *, size_t, int) with the options' timestamp, sampling time and header
    /// extension bytes. ::RTP_INVALID_VALUE when bytes for an extension have a length other than registered;
    /// bytes for an ID not registered are ignored.
    rtp_error_t push_frame(const uint8_t *data, size_t data_len, const push_options &options, int rtp_flags);

    /// Registers a header extension the library fills, by its URI: the transport-wide sequence number
    /// (draft-holmer-rmcat-transport-wide-cc-extensions-01, one counter per stream, every packet),
    /// abs-send-time (http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time, every packet) or
    /// urn:ietf:params:rtp-hdrext:ntp-64 (the pushed NTP sampling time, first packet of a frame pushed
    /// with one). The send-time values are written as each packet leaves. Packets carrying an element get
    /// an extension block and a payload smaller by the stream's largest block, so they stay within
    /// ::RCC_MTU_SIZE; without registrations no packet has a block. Received blocks are checked against the
    /// registrations: a malformed one drops its packet. Only before the first push: ::RTP_INVALID_VALUE
    /// after it, for an unknown URI, an ID out of the form's range, or an ID or URI registered before.
    rtp_error_t register_extension(unsigned id, const std::string &uri, extension_form form = extension_form::one_byte);
    /// Registers an application header extension of length bytes, filled from push_options::extensions.
    /// Errors and timing as register_extension().
    rtp_error_t register_extension(unsigned id, const std::string &uri, size_t length, extension_placement placement,
                                   extension_form form = extension_form::one_byte);
    /// Received header extension blocks dropped as malformed (their packets were not delivered).
    uint64_t get_malformed_extension_blocks() const;

    /// Blocks until a frame arrives or the reception stops (null, ::RTP_NOT_INITIALIZED in
    /// ::rtp_errno). The caller frees the frame with frame::dealloc_frame. A stream created with
    /// ::RCE_SEND_ONLY receives nothing: null at once, with ::RTP_INVALID_VALUE in ::rtp_errno. Frames
    /// go to the hook instead once one is installed.
    frame::rtp_frame *pull_frame();
    /// Waits about timeout_ms milliseconds at most (0 returns at once); null with ::RTP_TIMEOUT in
    /// ::rtp_errno when nothing arrived.
    frame::rtp_frame *pull_frame(size_t timeout_ms);

    /// hook(arg, frame) runs on a library thread for every completed frame, which becomes the hook's
    /// (free it with frame::dealloc_frame). It must return promptly and must not call back into the
    /// stream. Installing a hook replaces the previous one. ::RTP_INVALID_VALUE for a null hook.
    rtp_error_t install_receive_hook(void *arg, void (*hook)(void *arg, frame::rtp_frame *frame));

    /// Sets an ::RTP_CTX_CONFIGURATION_FLAGS key; each key there says its unit and when a new value
    /// takes effect. ::RTP_INVALID_VALUE (and one log line) for an unknown key or a value out of range.
    rtp_error_t configure_ctx(int rcc_flag, ssize_t value);
    /// The current value of a key (the SSRC keys as their 32 bits), as configure_ctx() set it
    /// (::RCC_MTU_SIZE is the MTU, not the payload size derived from it); -1 and one log line for an
    /// unknown key, ::RTP_NOT_INITIALIZED before set-up completes.
    int get_configuration_value(int rcc_flag);

    /// Master key (16, 24 or 32 bytes by ::RCE_SRTP_KEYSIZE_192 / ::RCE_SRTP_KEYSIZE_256) and 14-byte
    /// master salt (12 bytes with ::RCE_SRTP_AES_GCM) for a stream created with ::RCE_SRTP |
    /// ::RCE_SRTP_KMNGMNT_USER; the stream starts then. The bytes are copied.
    rtp_error_t add_srtp_ctx(uint8_t *key, uint8_t *salt);

    /// The session description (RFC 8866) with which a receiver such as `ffmpeg -i x.sdp`,
    /// GStreamer's sdpdemux or VLC receives what this stream sends: c= and m= name the destination
    /// address and port (the local ones for a receive-only stream, to tell a sender where to send),
    /// a=rtpmap the encoding and the configured payload type and clock rate, a=rtcp-mux or a=rtcp
    /// when RTCP runs. Key material is written only when asked for with sdp_keys::include_crypto_line;
    /// the text then holds the master key in the clear and must travel only over a protected channel.
    /// ::RTP_NOT_INITIALIZED before set-up completes. A crypto line (suite AES_CM_128_HMAC_SHA1_80, or
    /// AES_192_CM_ / AES_256_CM_HMAC_SHA1_80 for the larger keys) describes RFC 3711's SRTP, so it needs
    /// keys given with add_srtp_ctx and ::RCE_SRTP | ::RCE_SRTP_KMNGMNT_USER | ::RCE_SRTP_AUTHENTICATE_RTP
    /// | ::RCE_SRTP_AUTH_KEY_160 without ::RCE_SRTP_NULL_CIPHER; with ::RCE_SRTP_AES_GCM (suites
    /// AEAD_AES_128_GCM, AEAD_AES_256_GCM, RFC 7714) keys given with add_srtp_ctx suffice; otherwise
    /// ::RTP_NOT_SUPPORTED.
    rtp_error_t write_sdp(std::string &sdp, sdp_keys keys = sdp_keys::omit) const;

    /// DTLS-SRTP (::RCE_SRTP | ::RCE_SRTP_KMNGMNT_DTLS): the peer's certificate fingerprint as its
    /// a=fingerprint gives it ("sha-256 AB:CD:...", hash name and hex in either case) and this side's
    /// role, before start_dtls. The handshake runs with the stream's remote address and port only;
    /// a peer whose certificate has another fingerprint fails it. ::RTP_INVALID_VALUE for another
    /// hash or a malformed fingerprint, ::RTP_NOT_SUPPORTED without the flag, ::RTP_INITIALIZED once
    /// started.
    rtp_error_t set_dtls_peer(const std::string &fingerprint, dtls_setup role);
    /// Runs the handshake and returns once the stream is keyed (::RTP_OK) or it failed: ::RTP_TIMEOUT
    /// after timeout_ms, ::RTP_AUTH_TAG_MISMATCH for a wrong fingerprint, ::RTP_NOT_SUPPORTED for no
    /// SRTP profile in common, ::RTP_GENERIC_ERROR when the peer refused it. Until then the stream
    /// sends no media and drops what it receives; a failed stream stays so. ::RTP_NOT_READY before
    /// set_dtls_peer, ::RTP_INVALID_VALUE for 0 or more than a day. DTLS records that arrive before
    /// the handshake starts are not kept: a peer that started first is answered when it sends again.
    rtp_error_t start_dtls(size_t timeout_ms);
    /// Starts the handshake (a 10-second time-out) and returns at once; wait_dtls gives the outcome.
    rtp_error_t start_dtls_async();
    /// After start_dtls_async: the outcome as start_dtls gives it, or ::RTP_TIMEOUT if the handshake
    /// still runs after timeout_ms (it goes on; wait again). Destroying the stream ends it.
    rtp_error_t wait_dtls(size_t timeout_ms);

    /// A stream with ::RCE_NACK and ::RCE_RTCP: hook(arg, ssrc, full_intra) runs on a library thread
    /// when the peer asks for a key picture about our stream, so the encoder can send one: a PLI
    /// (full_intra false) or a FIR (true; a repeated FIR sequence number is the same request and calls
    /// nothing). ssrc is the asking peer's SSRC. A flood of requests calls it at most once per 100 ms.
    /// It must return promptly and must not call back into the stream. A null hook removes it;
    /// ::RTP_INVALID_VALUE without ::RCE_NACK and ::RCE_RTCP, ::RTP_NOT_INITIALIZED before set-up.
    rtp_error_t install_key_picture_request_hook(void *arg, void (*hook)(void *arg, uint32_t ssrc, bool full_intra));
    /// A sending stream with ::RCE_CONGESTION_CONTROL: hook(arg, bps) runs on a library thread of its
    /// own (it neither sends nor receives, so a slow hook delays only its own later calls) with the
    /// payload bit rate the application may push (stream_stats::congestion.target_bitrate): once with
    /// the start rate, then when it changes, at most four times a second. A null hook removes it;
    /// ::RTP_INVALID_VALUE without the flag or on a receive-only stream, ::RTP_NOT_INITIALIZED before set-up.
    rtp_error_t install_target_bitrate_hook(void *arg, void (*hook)(void *arg, uint64_t bps));
    /// Asks the remote sender (::RCC_REMOTE_SSRC, else the first source heard) for a key picture with
    /// a PLI, sent at once where RTCP feedback rules allow, else with the next report. At most one
    /// request per 200 ms: a request within 200 ms of the last one, or before any remote source is
    /// known, sends nothing and returns ::RTP_NOT_READY. ::RTP_INVALID_VALUE without ::RCE_NACK and
    /// ::RCE_RTCP, ::RTP_NOT_INITIALIZED before set-up.
    rtp_error_t request_key_picture();

    /// The stream's RTCP instance (hooks, SDES, APP, BYE). Exists once the stream is initialised, also
    /// without ::RCE_RTCP; null after a failed set-up.
    rtcp *get_rtcp();
    /// What RTCP knows about this stream and its remote sources, copied at one instant; safe from any
    /// thread. Empty (all zero, no sources) before the stream is initialised.
    stream_stats get_stats() const;
    /// The stream's own SSRC.
    uint32_t get_ssrc() const;
    /// The key under which the session holds the stream.
    uint32_t get_key() const;

private:
    // Created, set up and started by the session alone.
    class impl;
    friend struct stream_access;
    explicit media_stream(std::unique_ptr<impl> stream);

    std::unique_ptr<impl> impl_;
};

} // namespace quorix
