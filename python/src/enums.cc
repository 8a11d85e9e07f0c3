// SPDX-License-Identifier: BSD-2-Clause
// The library's constants as Python enums (IntEnum, IntFlag), each member also a module attribute
// under its C++ name.
#include "bindings.hh"

#include <quorix/media_stream.hh>
#include <quorix/util.hh>

#include <utility>
#include <vector>

namespace quorix_py {
namespace {

using members = std::vector<std::pair<const char *, long long>>;
// Turns one constant into a name and value pair. The # operator takes the argument as it is
// spelled, so the Python name can't drift from the C++ one. The cast brings constants of different
// enum types to long long, so one list type and one make_enum serve them all.
#define QX(name)                                                                                                       \
    {                                                                                                                  \
#name, static_cast < long long>(name)                                                                          \
    }

// raise_error calls ErrorCode with the numeric code, and an IntEnum refuses a value it has no
// member for. A result code missing here would therefore surface in Python as ValueError instead
// of QuorixError, so a code added to rtp_error_t needs a line here too.
const members &errorcode_members()
{
    // Built once, on the first call, and kept until the process ends. The names are string
    // literals, so the stored pointers stay valid as long as the list does.
    static const members list = {
        QX(RTP_MULTIPLE_PKTS_READY),
        QX(RTP_PKT_READY),
        QX(RTP_PKT_MODIFIED),
        QX(RTP_PKT_NOT_HANDLED),
        QX(RTP_INTERRUPTED),
        QX(RTP_NOT_READY),
        QX(RTP_OK),
        QX(RTP_GENERIC_ERROR),
        QX(RTP_SOCKET_ERROR),
        QX(RTP_BIND_ERROR),
        QX(RTP_INVALID_VALUE),
        QX(RTP_SEND_ERROR),
        QX(RTP_MEMORY_ERROR),
        QX(RTP_SSRC_COLLISION),
        QX(RTP_INITIALIZED),
        QX(RTP_NOT_INITIALIZED),
        QX(RTP_NOT_SUPPORTED),
        QX(RTP_RECV_ERROR),
        QX(RTP_TIMEOUT),
        QX(RTP_NOT_FOUND),
        QX(RTP_AUTH_TAG_MISMATCH),
    };
    return list;
}

// create_stream in the session handle takes the format as a plain int and casts it to
// rtp_format_t, so the numbers exposed here must be exactly the library's own.
const members &format_members()
{
    static const members list = {
        QX(RTP_FORMAT_GENERIC),  QX(RTP_FORMAT_PCMU),       QX(RTP_FORMAT_GSM),      QX(RTP_FORMAT_G723),
        QX(RTP_FORMAT_DVI4_32),  QX(RTP_FORMAT_DVI4_64),    QX(RTP_FORMAT_LPC),      QX(RTP_FORMAT_PCMA),
        QX(RTP_FORMAT_G722),     QX(RTP_FORMAT_L16_STEREO), QX(RTP_FORMAT_L16_MONO), QX(RTP_FORMAT_G728),
        QX(RTP_FORMAT_DVI4_441), QX(RTP_FORMAT_DVI4_882),   QX(RTP_FORMAT_G729),     QX(RTP_FORMAT_G726_40),
        QX(RTP_FORMAT_G726_32),  QX(RTP_FORMAT_G726_24),    QX(RTP_FORMAT_G726_16),  QX(RTP_FORMAT_G729D),
        QX(RTP_FORMAT_G729E),    QX(RTP_FORMAT_GSM_EFR),    QX(RTP_FORMAT_L8),       QX(RTP_FORMAT_VDVI),
        QX(RTP_FORMAT_OPUS),     QX(RTP_FORMAT_H264),       QX(RTP_FORMAT_H265),     QX(RTP_FORMAT_H266),
        QX(RTP_FORMAT_ATLAS),
    };
    return list;
}

// These become an IntFlag, so members can be joined with | and the result is still an int.
const members &rtpflags_members()
{
    static const members list = {
        QX(RTP_NO_FLAGS), QX(RTP_OBSOLETE), QX(RTP_SLICE), QX(RTP_COPY), QX(RTP_NO_H26X_SCL), QX(RTP_H26X_DO_NOT_AGGR),
    };
    return list;
}

// Order matters only where two names share a value: Python keeps the first one listed as the
// member and turns later ones into aliases of it, which changes what repr prints but not the
// number.
const members &streamflags_members()
{
    static const members list = {
        QX(RCE_NO_FLAGS),
        QX(RCE_OBSOLETE),
        QX(RCE_SEND_ONLY),
        QX(RCE_RECEIVE_ONLY),
        QX(RCE_SRTP),
        QX(RCE_SRTP_KMNGMNT_ZRTP),
        QX(RCE_SRTP_KMNGMNT_USER),
        QX(RCE_NO_H26X_PREPEND_SC),
        QX(RCE_H26X_DEPENDENCY_ENFORCEMENT),
        QX(RCE_FRAGMENT_GENERIC),
        QX(RCE_SYSTEM_CALL_CLUSTERING),
        QX(RCE_SRTP_NULL_CIPHER),
        QX(RCE_SRTP_AUTHENTICATE_RTP),
        QX(RCE_SRTP_REPLAY_PROTECTION),
        QX(RCE_RTCP),
        QX(RCE_HOLEPUNCH_KEEPALIVE),
        QX(RCE_SRTP_KEYSIZE_192),
        QX(RCE_SRTP_KEYSIZE_256),
        QX(RCE_ZRTP_DIFFIE_HELLMAN_MODE),
        QX(RCE_ZRTP_MULTISTREAM_MODE),
        QX(RCE_FRAME_RATE),
        QX(RCE_PACE_FRAGMENT_SENDING),
        QX(RCE_RTCP_MUX),
        QX(RCE_SRTP_AUTH_KEY_160),
        QX(RCE_NACK),
        QX(RCE_TRANSPORT_CC),
        QX(RCE_CONGESTION_CONTROL),
        QX(RCE_H26X_ACCESS_UNITS),
        QX(RCE_SRTP_AES_GCM),
        QX(RCE_SRTP_KMNGMNT_DTLS),
        QX(RCE_LAST),
    };
    return list;
}

// These are keys that select one setting each, not bits, which is why they are registered as an
// IntEnum while the two flag lists become IntFlag.
const members &configkey_members()
{
    static const members list = {
        QX(RCC_NO_FLAGS),
        QX(RCC_UDP_RCV_BUF_SIZE),
        QX(RCC_UDP_SND_BUF_SIZE),
        QX(RCC_RING_BUFFER_SIZE),
        QX(RCC_PKT_MAX_DELAY),
        QX(RCC_DYN_PAYLOAD_TYPE),
        QX(RCC_CLOCK_RATE),
        QX(RCC_MTU_SIZE),
        QX(RCC_FPS_NUMERATOR),
        QX(RCC_FPS_DENOMINATOR),
        QX(RCC_SSRC),
        QX(RCC_REMOTE_SSRC),
        QX(RCC_SESSION_BANDWIDTH),
        QX(RCC_POLL_TIMEOUT),
        QX(RCC_BUSY_POLL),
        QX(RCC_INLINE_PROCESSING),
        QX(RCC_REASSEMBLY_WINDOW),
        QX(RCC_REASSEMBLY_BYTES),
        QX(RCC_UDP_GSO),
        QX(RCC_UDP_GRO),
        QX(RCC_NACK_HISTORY_PACKETS),
        QX(RCC_NACK_HISTORY_MS),
        QX(RCC_NACK_REORDER_WAIT),
        QX(RCC_RTX_PAYLOAD_TYPE),
        QX(RCC_RTX_SSRC),
        QX(RCC_REALTIME_SCHEDULING),
        QX(RCC_SHARED_THREADS),
        QX(RCC_PLAYOUT_DELAY),
        QX(RCC_TRANSPORT_CC_INTERVAL),
        QX(RCC_TRANSPORT_CC_RFC8888),
        QX(RCC_TRANSPORT_CC_EXT_ID),
        QX(RCC_MIN_BITRATE),
        QX(RCC_START_BITRATE),
        QX(RCC_MAX_BITRATE),
        QX(RCC_PACER_MAX_DELAY),
        QX(RCC_PLAYOUT_DELAY_MIN),
        QX(RCC_PLAYOUT_DELAY_MAX),
        QX(RCC_INCOMPLETE_ACCESS_UNITS),
        QX(RCC_PLAYOUT_MAX_FRAMES),
        QX(RCC_ULPFEC_PAYLOAD_TYPE),
        QX(RCC_RED_PAYLOAD_TYPE),
        QX(RCC_FEC_PERCENT),
        QX(RCC_FEC_MASK),
        QX(RCC_ST2022_1_COLUMNS),
        QX(RCC_ST2022_1_ROWS),
        QX(RCC_LENT_RING_SLOTS),
        QX(RCC_LAST),
    };
    return list;
}

#undef QX

// Written out by hand because QX would stringize the whole qualified name, and
// quorix::extension_form::one_byte is no Python identifier. The text and the enumerator on each
// line must be kept in step by the editor.
const members &extension_form_members()
{
    static const members list = {
        {"one_byte", static_cast<long long>(quorix::extension_form::one_byte)},
        {"two_byte", static_cast<long long>(quorix::extension_form::two_byte)},
    };
    return list;
}

// Same hand-written form as extension_form_members, for the same reason.
const members &extension_placement_members()
{
    static const members list = {
        {"first_packet", static_cast<long long>(quorix::extension_placement::first_packet)},
        {"every_packet", static_cast<long long>(quorix::extension_placement::every_packet)},
    };
    return list;
}

// Builds the class through the functional form of Python's enum module and publishes it on m. kind
// must name a class of that module, here IntEnum or IntFlag; another name raises AttributeError,
// which leaves as py::error_already_set and makes the import fail.
py::object make_enum(py::module_ &m, const char *name, const char *kind, const members &list, const char *doc)
{
    // A list of (name, value) tuples keeps the C++ order, which becomes the iteration order of an
    // IntEnum and decides which of two equal values is the alias.
    py::list pairs;
    for (const auto &member : list) {
        pairs.append(py::make_tuple(member.first, member.second));
    }
    // The module argument sets the class's __module__. Without it enum would guess from the
    // calling Python frame, and pickle, which looks a class up by module and name, might not find
    // it.
    py::object type = py::module_::import("enum").attr(kind)(name, pairs, py::arg("module") = "quorix");
    // The functional form has no parameter for a docstring, so it is set once the class exists.
    type.attr("__doc__") = doc;
    // The attribute must carry the same name as the class, since pickling finds it that way and
    // raise_error fetches ErrorCode from the module by name.
    m.attr(name) = type;
    return type;
}

// The C++ constants are also module attributes under their own names.
void add_enum(py::module_ &m, const char *name, const char *kind, const members &list, const char *doc)
{
    // The loop below reads each member back from this class instead of exporting the raw number,
    // so quorix.RTP_OK and quorix.ErrorCode.RTP_OK are the same object and print with their name.
    py::object type = make_enum(m, name, kind, list, doc);
    for (const auto &member : list) {
        m.attr(member.first) = type.attr(member.first);
    }
}

// A scoped C++ enum stays scoped: quorix.extension_form.one_byte as quorix::extension_form::one_byte.
void add_scoped_enum(py::module_ &m, const char *name, const members &list, const char *doc)
{
    (void)make_enum(m, name, "IntEnum", list, doc);
}

} // namespace

// The five add_enum lists share one namespace, the module itself, so a name used in two of them
// would end up bound to the later one. Members of the two scoped enums are reached through their
// class only and can't collide there.
void register_enums(py::module_ &m)
{
    add_enum(m, "ErrorCode", "IntEnum", errorcode_members(),
             "Result codes (rtp_error_t): 0 success, positive statuses, negative failures.");
    add_enum(m, "Format", "IntEnum", format_members(),
             "Payload formats of create_stream (rtp_format_t); the value is the default payload type.");
    add_enum(m, "RtpFlags", "IntFlag", rtpflags_members(), "Flags of one push_frame (RTP_FLAGS), combined with |.");
    add_enum(m, "StreamFlags", "IntFlag", streamflags_members(),
             "Enable flags of create_stream (RTP_CTX_ENABLE_FLAGS), combined with |.");
    add_enum(m, "ConfigKey", "IntEnum", configkey_members(),
             "Keys of configure_ctx and get_configuration_value (RTP_CTX_CONFIGURATION_FLAGS).");
    add_scoped_enum(m, "extension_form", extension_form_members(),
                    "Element header forms of register_extension: one_byte (ID 1-14, 1-16 bytes), two_byte "
                    "(ID 1-255, 0-255 bytes).");
    add_scoped_enum(m, "extension_placement", extension_placement_members(),
                    "Where an application element goes: the first packet of each frame, or every packet.");
}

} // namespace quorix_py
