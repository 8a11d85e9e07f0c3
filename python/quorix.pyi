# SPDX-License-Identifier: BSD-2-Clause
"""Type stubs of the quorix module: real-time media transport over RTP/UDP."""
import enum
from dataclasses import dataclass, field
from typing import Any, Callable, Iterable, List, Mapping, Optional, Tuple, Union

# Any object with the buffer protocol: bytes, bytearray, memoryview, numpy arrays.
_Buffer = Any

class ErrorCode(enum.IntEnum):
    """Result codes (rtp_error_t): 0 success, positive statuses, negative failures."""
    RTP_MULTIPLE_PKTS_READY = 6
    RTP_PKT_READY = 5
    RTP_PKT_MODIFIED = 4
    RTP_PKT_NOT_HANDLED = 3
    RTP_INTERRUPTED = 2
    RTP_NOT_READY = 1
    RTP_OK = 0
    RTP_GENERIC_ERROR = -1
    RTP_SOCKET_ERROR = -2
    RTP_BIND_ERROR = -3
    RTP_INVALID_VALUE = -4
    RTP_SEND_ERROR = -5
    RTP_MEMORY_ERROR = -6
    RTP_SSRC_COLLISION = -7
    RTP_INITIALIZED = -8
    RTP_NOT_INITIALIZED = -9
    RTP_NOT_SUPPORTED = -10
    RTP_RECV_ERROR = -11
    RTP_TIMEOUT = -12
    RTP_NOT_FOUND = -13
    RTP_AUTH_TAG_MISMATCH = -14

class Format(enum.IntEnum):
    """Payload formats of create_stream (rtp_format_t); the value is the default payload type."""
    RTP_FORMAT_GENERIC = 0
    RTP_FORMAT_PCMU = 0
    RTP_FORMAT_GSM = 3
    RTP_FORMAT_G723 = 4
    RTP_FORMAT_DVI4_32 = 5
    RTP_FORMAT_DVI4_64 = 6
    RTP_FORMAT_LPC = 7
    RTP_FORMAT_PCMA = 8
    RTP_FORMAT_G722 = 9
    RTP_FORMAT_L16_STEREO = 10
    RTP_FORMAT_L16_MONO = 11
    RTP_FORMAT_G728 = 15
    RTP_FORMAT_DVI4_441 = 16
    RTP_FORMAT_DVI4_882 = 17
    RTP_FORMAT_G729 = 18
    RTP_FORMAT_G726_40 = 96
    RTP_FORMAT_G726_32 = 97
    RTP_FORMAT_G726_24 = 98
    RTP_FORMAT_G726_16 = 99
    RTP_FORMAT_G729D = 100
    RTP_FORMAT_G729E = 101
    RTP_FORMAT_GSM_EFR = 102
    RTP_FORMAT_L8 = 103
    RTP_FORMAT_VDVI = 104
    RTP_FORMAT_OPUS = 105
    RTP_FORMAT_H264 = 106
    RTP_FORMAT_H265 = 107
    RTP_FORMAT_H266 = 108
    RTP_FORMAT_ATLAS = 109

class RtpFlags(enum.IntFlag):
    """Flags of one push_frame (RTP_FLAGS), combined with |."""
    RTP_NO_FLAGS = 0
    RTP_OBSOLETE = 1
    RTP_SLICE = 1
    RTP_COPY = 2
    RTP_NO_H26X_SCL = 4
    RTP_H26X_DO_NOT_AGGR = 8

class StreamFlags(enum.IntFlag):
    """Enable flags of create_stream (RTP_CTX_ENABLE_FLAGS), combined with |."""
    RCE_NO_FLAGS = 0
    RCE_OBSOLETE = 1
    RCE_SEND_ONLY = 2
    RCE_RECEIVE_ONLY = 4
    RCE_SRTP = 8
    RCE_SRTP_KMNGMNT_ZRTP = 16
    RCE_SRTP_KMNGMNT_USER = 32
    RCE_NO_H26X_PREPEND_SC = 64
    RCE_H26X_DEPENDENCY_ENFORCEMENT = 128
    RCE_FRAGMENT_GENERIC = 256
    RCE_SYSTEM_CALL_CLUSTERING = 512
    RCE_SRTP_NULL_CIPHER = 1024
    RCE_SRTP_AUTHENTICATE_RTP = 2048
    RCE_SRTP_REPLAY_PROTECTION = 4096
    RCE_RTCP = 8192
    RCE_HOLEPUNCH_KEEPALIVE = 16384
    RCE_SRTP_KEYSIZE_192 = 32768
    RCE_SRTP_KEYSIZE_256 = 65536
    RCE_ZRTP_DIFFIE_HELLMAN_MODE = 131072
    RCE_ZRTP_MULTISTREAM_MODE = 262144
    RCE_FRAME_RATE = 524288
    RCE_PACE_FRAGMENT_SENDING = 1048576
    RCE_RTCP_MUX = 2097152
    RCE_SRTP_AUTH_KEY_160 = 4194304
    RCE_NACK = 8388608
    RCE_TRANSPORT_CC = 16777216
    RCE_CONGESTION_CONTROL = 33554432
    RCE_H26X_ACCESS_UNITS = 67108864
    RCE_SRTP_AES_GCM = 134217728
    RCE_SRTP_KMNGMNT_DTLS = 268435456
    RCE_LAST = 536870912

class ConfigKey(enum.IntEnum):
    """Keys of configure_ctx and get_configuration_value (RTP_CTX_CONFIGURATION_FLAGS)."""
    RCC_NO_FLAGS = 0
    RCC_UDP_RCV_BUF_SIZE = 1
    RCC_UDP_SND_BUF_SIZE = 2
    RCC_RING_BUFFER_SIZE = 3
    RCC_PKT_MAX_DELAY = 4
    RCC_DYN_PAYLOAD_TYPE = 5
    RCC_CLOCK_RATE = 6
    RCC_MTU_SIZE = 7
    RCC_FPS_NUMERATOR = 8
    RCC_FPS_DENOMINATOR = 9
    RCC_SSRC = 10
    RCC_REMOTE_SSRC = 11
    RCC_SESSION_BANDWIDTH = 12
    RCC_POLL_TIMEOUT = 13
    RCC_BUSY_POLL = 14
    RCC_INLINE_PROCESSING = 15
    RCC_REASSEMBLY_WINDOW = 16
    RCC_REASSEMBLY_BYTES = 17
    RCC_UDP_GSO = 18
    RCC_UDP_GRO = 19
    RCC_NACK_HISTORY_PACKETS = 20
    RCC_NACK_HISTORY_MS = 21
    RCC_NACK_REORDER_WAIT = 22
    RCC_RTX_PAYLOAD_TYPE = 23
    RCC_RTX_SSRC = 24
    RCC_REALTIME_SCHEDULING = 25
    RCC_SHARED_THREADS = 26
    RCC_PLAYOUT_DELAY = 27
    RCC_TRANSPORT_CC_INTERVAL = 28
    RCC_TRANSPORT_CC_RFC8888 = 29
    RCC_TRANSPORT_CC_EXT_ID = 30
    RCC_MIN_BITRATE = 31
    RCC_START_BITRATE = 32
    RCC_MAX_BITRATE = 33
    RCC_PACER_MAX_DELAY = 34
    RCC_PLAYOUT_DELAY_MIN = 35
    RCC_PLAYOUT_DELAY_MAX = 36
    RCC_INCOMPLETE_ACCESS_UNITS = 37
    RCC_PLAYOUT_MAX_FRAMES = 38
    RCC_ULPFEC_PAYLOAD_TYPE = 39
    RCC_RED_PAYLOAD_TYPE = 40
    RCC_FEC_PERCENT = 41
    RCC_FEC_MASK = 42
    RCC_ST2022_1_COLUMNS = 43
    RCC_ST2022_1_ROWS = 44
    RCC_LENT_RING_SLOTS = 45
    RCC_LAST = 46

class extension_form(enum.IntEnum):
    """Element header forms of register_extension."""
    one_byte = 0
    two_byte = 1

class extension_placement(enum.IntEnum):
    """Where an application element goes."""
    first_packet = 0
    every_packet = 1

RTP_MULTIPLE_PKTS_READY: ErrorCode
RTP_PKT_READY: ErrorCode
RTP_PKT_MODIFIED: ErrorCode
RTP_PKT_NOT_HANDLED: ErrorCode
RTP_INTERRUPTED: ErrorCode
RTP_NOT_READY: ErrorCode
RTP_OK: ErrorCode
RTP_GENERIC_ERROR: ErrorCode
RTP_SOCKET_ERROR: ErrorCode
RTP_BIND_ERROR: ErrorCode
RTP_INVALID_VALUE: ErrorCode
RTP_SEND_ERROR: ErrorCode
RTP_MEMORY_ERROR: ErrorCode
RTP_SSRC_COLLISION: ErrorCode
RTP_INITIALIZED: ErrorCode
RTP_NOT_INITIALIZED: ErrorCode
RTP_NOT_SUPPORTED: ErrorCode
RTP_RECV_ERROR: ErrorCode
RTP_TIMEOUT: ErrorCode
RTP_NOT_FOUND: ErrorCode
RTP_AUTH_TAG_MISMATCH: ErrorCode

RTP_FORMAT_GENERIC: Format
RTP_FORMAT_PCMU: Format
RTP_FORMAT_GSM: Format
RTP_FORMAT_G723: Format
RTP_FORMAT_DVI4_32: Format
RTP_FORMAT_DVI4_64: Format
RTP_FORMAT_LPC: Format
RTP_FORMAT_PCMA: Format
RTP_FORMAT_G722: Format
RTP_FORMAT_L16_STEREO: Format
RTP_FORMAT_L16_MONO: Format
RTP_FORMAT_G728: Format
RTP_FORMAT_DVI4_441: Format
RTP_FORMAT_DVI4_882: Format
RTP_FORMAT_G729: Format
RTP_FORMAT_G726_40: Format
RTP_FORMAT_G726_32: Format
RTP_FORMAT_G726_24: Format
RTP_FORMAT_G726_16: Format
RTP_FORMAT_G729D: Format
RTP_FORMAT_G729E: Format
RTP_FORMAT_GSM_EFR: Format
RTP_FORMAT_L8: Format
RTP_FORMAT_VDVI: Format
RTP_FORMAT_OPUS: Format
RTP_FORMAT_H264: Format
RTP_FORMAT_H265: Format
RTP_FORMAT_H266: Format
RTP_FORMAT_ATLAS: Format

RTP_NO_FLAGS: RtpFlags
RTP_OBSOLETE: RtpFlags
RTP_SLICE: RtpFlags
RTP_COPY: RtpFlags
RTP_NO_H26X_SCL: RtpFlags
RTP_H26X_DO_NOT_AGGR: RtpFlags

RCE_NO_FLAGS: StreamFlags
RCE_OBSOLETE: StreamFlags
RCE_SEND_ONLY: StreamFlags
RCE_RECEIVE_ONLY: StreamFlags
RCE_SRTP: StreamFlags
RCE_SRTP_KMNGMNT_ZRTP: StreamFlags
RCE_SRTP_KMNGMNT_USER: StreamFlags
RCE_NO_H26X_PREPEND_SC: StreamFlags
RCE_H26X_DEPENDENCY_ENFORCEMENT: StreamFlags
RCE_FRAGMENT_GENERIC: StreamFlags
RCE_SYSTEM_CALL_CLUSTERING: StreamFlags
RCE_SRTP_NULL_CIPHER: StreamFlags
RCE_SRTP_AUTHENTICATE_RTP: StreamFlags
RCE_SRTP_REPLAY_PROTECTION: StreamFlags
RCE_RTCP: StreamFlags
RCE_HOLEPUNCH_KEEPALIVE: StreamFlags
RCE_SRTP_KEYSIZE_192: StreamFlags
RCE_SRTP_KEYSIZE_256: StreamFlags
RCE_ZRTP_DIFFIE_HELLMAN_MODE: StreamFlags
RCE_ZRTP_MULTISTREAM_MODE: StreamFlags
RCE_FRAME_RATE: StreamFlags
RCE_PACE_FRAGMENT_SENDING: StreamFlags
RCE_RTCP_MUX: StreamFlags
RCE_SRTP_AUTH_KEY_160: StreamFlags
RCE_NACK: StreamFlags
RCE_TRANSPORT_CC: StreamFlags
RCE_CONGESTION_CONTROL: StreamFlags
RCE_H26X_ACCESS_UNITS: StreamFlags
RCE_SRTP_AES_GCM: StreamFlags
RCE_SRTP_KMNGMNT_DTLS: StreamFlags
RCE_LAST: StreamFlags

RCC_NO_FLAGS: ConfigKey
RCC_UDP_RCV_BUF_SIZE: ConfigKey
RCC_UDP_SND_BUF_SIZE: ConfigKey
RCC_RING_BUFFER_SIZE: ConfigKey
RCC_PKT_MAX_DELAY: ConfigKey
RCC_DYN_PAYLOAD_TYPE: ConfigKey
RCC_CLOCK_RATE: ConfigKey
RCC_MTU_SIZE: ConfigKey
RCC_FPS_NUMERATOR: ConfigKey
RCC_FPS_DENOMINATOR: ConfigKey
RCC_SSRC: ConfigKey
RCC_REMOTE_SSRC: ConfigKey
RCC_SESSION_BANDWIDTH: ConfigKey
RCC_POLL_TIMEOUT: ConfigKey
RCC_BUSY_POLL: ConfigKey
RCC_INLINE_PROCESSING: ConfigKey
RCC_REASSEMBLY_WINDOW: ConfigKey
RCC_REASSEMBLY_BYTES: ConfigKey
RCC_UDP_GSO: ConfigKey
RCC_UDP_GRO: ConfigKey
RCC_NACK_HISTORY_PACKETS: ConfigKey
RCC_NACK_HISTORY_MS: ConfigKey
RCC_NACK_REORDER_WAIT: ConfigKey
RCC_RTX_PAYLOAD_TYPE: ConfigKey
RCC_RTX_SSRC: ConfigKey
RCC_REALTIME_SCHEDULING: ConfigKey
RCC_SHARED_THREADS: ConfigKey
RCC_PLAYOUT_DELAY: ConfigKey
RCC_TRANSPORT_CC_INTERVAL: ConfigKey
RCC_TRANSPORT_CC_RFC8888: ConfigKey
RCC_TRANSPORT_CC_EXT_ID: ConfigKey
RCC_MIN_BITRATE: ConfigKey
RCC_START_BITRATE: ConfigKey
RCC_MAX_BITRATE: ConfigKey
RCC_PACER_MAX_DELAY: ConfigKey
RCC_PLAYOUT_DELAY_MIN: ConfigKey
RCC_PLAYOUT_DELAY_MAX: ConfigKey
RCC_INCOMPLETE_ACCESS_UNITS: ConfigKey
RCC_PLAYOUT_MAX_FRAMES: ConfigKey
RCC_ULPFEC_PAYLOAD_TYPE: ConfigKey
RCC_RED_PAYLOAD_TYPE: ConfigKey
RCC_FEC_PERCENT: ConfigKey
RCC_FEC_MASK: ConfigKey
RCC_ST2022_1_COLUMNS: ConfigKey
RCC_ST2022_1_ROWS: ConfigKey
RCC_LENT_RING_SLOTS: ConfigKey
RCC_LAST: ConfigKey

class QuorixError(Exception):
    """A call of the library failed."""
    error_code: ErrorCode
    error_string: str

def error_string(error: int) -> str: ...

class Frame:
    """A received frame; its payload through the buffer protocol without a copy."""
    @property
    def payload(self) -> memoryview: ...
    @property
    def timestamp(self) -> int: ...
    @property
    def seq(self) -> int: ...
    @property
    def ssrc(self) -> int: ...
    @property
    def marker(self) -> bool: ...
    @property
    def payload_type(self) -> int: ...
    @property
    def version(self) -> int: ...
    @property
    def padding_len(self) -> int: ...
    @property
    def csrc(self) -> List[int]: ...
    @property
    def extension(self) -> Optional[Tuple[int, bytes]]:
        """The raw header extension as (type, data bytes), or None without one."""
    @property
    def extensions(self) -> Tuple[Tuple[int, bytes], ...]:
        """The registered extension elements of the frame's first packet, (id, data bytes) in wire
        order; empty without any. The transport-wide number and abs-send-time are left out."""
    def __len__(self) -> int: ...
    def __buffer__(self, flags: int) -> memoryview: ...

@dataclass(frozen=True)
class SourceStats:
    ssrc: int = 0
    packets_received: int = 0
    octets_received: int = 0
    cumulative_lost: int = 0
    fraction_lost: int = 0
    extended_highest_seq: int = 0
    jitter: int = 0
    jitter_ms: float = 0.0
    rtt_valid: bool = False
    rtt_ms: float = 0.0
    rtt_clamped: int = 0
    sender_info_valid: bool = False
    sender_packet_count: int = 0
    sender_octet_count: int = 0
    left: bool = False
    timed_out: bool = False
    left_ntp: int = 0

@dataclass(frozen=True)
class RecoveryStats:
    nacks_sent: int = 0
    nacks_received: int = 0
    packets_retransmitted: int = 0
    retransmissions_refused: int = 0
    packets_recovered: int = 0
    packets_given_up: int = 0
    plis_sent: int = 0
    plis_received: int = 0
    firs_sent: int = 0
    firs_received: int = 0
    feedback_rejected: int = 0
    duplicates_dropped: int = 0
    rtx_refused: int = 0
    repeats_ignored: int = 0

@dataclass(frozen=True)
class SecurityStats:
    srtp_auth_failures: int = 0
    srtp_replays: int = 0
    srtp_own_ssrc_dropped: int = 0
    zrtp_messages_dropped: int = 0
    dtls_records_dropped: int = 0

@dataclass(frozen=True)
class TransportFeedbackStats:
    reports_sent: int = 0
    reports_received: int = 0
    packets_reported_received: int = 0
    packets_reported_lost: int = 0
    feedback_rejected: int = 0

@dataclass(frozen=True)
class CongestionStats:
    target_bitrate: int = 0
    delay_based_bitrate: int = 0
    loss_based_bitrate: int = 0
    pacing_bitrate: int = 0
    queue_delay_ms: float = 0.0
    frames_dropped_by_pacer: int = 0

@dataclass(frozen=True)
class PlayoutStats:
    delay_ms: float = 0.0
    frames_given_up: int = 0
    frames_late: int = 0
    access_units_incomplete: int = 0

@dataclass(frozen=True)
class FecStats:
    fec_packets_sent: int = 0
    fec_packets_received: int = 0
    packets_rebuilt: int = 0
    fec_packets_refused: int = 0

@dataclass(frozen=True)
class StreamStats:
    ssrc: int = 0
    packets_sent: int = 0
    octets_sent: int = 0
    rtcp_reports_sent: int = 0
    sources: List[SourceStats] = field(default_factory=list)
    recovery: RecoveryStats = field(default_factory=RecoveryStats)
    security: SecurityStats = field(default_factory=SecurityStats)
    feedback: TransportFeedbackStats = field(default_factory=TransportFeedbackStats)
    congestion: CongestionStats = field(default_factory=CongestionStats)
    playout: PlayoutStats = field(default_factory=PlayoutStats)
    fec: FecStats = field(default_factory=FecStats)
    payloads_refused: int = 0

class MediaStream:
    """One RTP stream, from Session.create_stream."""
    def push_frame(self, data: _Buffer, flags: int = 0, ts: Optional[int] = None, ntp_ts: Optional[int] = None,
                   borrow: bool = False,
                   extensions: Union[None, Mapping[int, _Buffer], Iterable[Tuple[int, _Buffer]]] = None) -> None: ...
    def register_extension(self, id: int, uri: str, length: Optional[int] = None,
                           placement: Optional[extension_placement] = None,
                           form: extension_form = extension_form.one_byte) -> None:
        """A built-in element by its URI (no length), or an application element of length bytes;
        before the first push only."""
    def get_malformed_extension_blocks(self) -> int: ...
    def pull_frame(self, timeout_ms: Optional[int] = None) -> Optional[Frame]: ...
    def install_receive_hook(self, hook: Callable[[Frame], object]) -> None: ...
    def install_key_picture_request_hook(self, hook: Optional[Callable[[int, bool], object]]) -> None: ...
    def request_key_picture(self) -> bool: ...
    def configure_ctx(self, key: int, value: int) -> None: ...
    def get_configuration_value(self, key: int) -> int: ...
    def add_srtp_ctx(self, key: bytes, salt: bytes) -> None: ...
    def write_sdp(self, include_keys: bool = False) -> str: ...
    def get_stats(self) -> StreamStats: ...
    def get_ssrc(self) -> int: ...
    @property
    def ssrc(self) -> int: ...
    @property
    def flags(self) -> int: ...
    @property
    def closed(self) -> bool: ...
    def close(self, timeout: float = 5.0) -> None: ...
    def __enter__(self) -> "MediaStream": ...
    def __exit__(self, *args: object) -> None: ...
    def __aiter__(self) -> "FrameIterator": ...

class Session:
    """Streams toward one peer, from Context.create_session."""
    def create_stream(self, *args: int, flags: int = 0) -> MediaStream:
        """create_stream(port, format, flags=0) or create_stream(src_port, dst_port, format, flags)."""
    def destroy_stream(self, stream: MediaStream, timeout: float = 5.0) -> None: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    def __enter__(self) -> "Session": ...
    def __exit__(self, *args: object) -> None: ...

class Context:
    """The first object of an application."""
    def __init__(self) -> None: ...
    def create_session(self, remote_addr: str, local_addr: Optional[str] = None) -> Session: ...
    def destroy_session(self, session: Session) -> None: ...
    @property
    def cname(self) -> str: ...
    @property
    def crypto_enabled(self) -> bool: ...
    def close(self) -> None: ...
    def __enter__(self) -> "Context": ...
    def __exit__(self, *args: object) -> None: ...

class FrameIterator:
    """`async for frame in stream`: frames from a receive hook, until the stream is destroyed."""
    def __init__(self, stream: MediaStream) -> None: ...
    def __aiter__(self) -> "FrameIterator": ...
    async def __anext__(self) -> Frame: ...
