// SPDX-License-Identifier: BSD-2-Clause
#include "debug.hh"

#include <quorix/context.hh>
#include <quorix/frame.hh>
#include <quorix/log.hh>
#include <quorix/media_stream.hh>
#include <quorix/session.hh>
#include <quorix/wrapper_c.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

using quorix::context;
using quorix::media_stream;
using quorix::session;
using quorix::frame::rtp_frame;

namespace {

// Null handles and out-parameters are refused with one line naming the call and the argument.
#define REFUSE_NULL(arg)                                                                                               \
    do {                                                                                                               \
        if (!(arg)) {                                                                                                  \
            LOG_ERROR("Invalid argument " #arg ": null");                                                              \
            return RTP_INVALID_VALUE;                                                                                  \
        }                                                                                                              \
    } while (0)

// The same refusal for calls that return void, which can only log and leave. The do/while (0)
// makes the macro a single statement, so it also fits under an unbraced if.
#define REFUSE_NULL_VOID(arg)                                                                                          \
    do {                                                                                                               \
        if (!(arg)) {                                                                                                  \
            LOG_ERROR("Invalid argument " #arg ": null");                                                              \
            return;                                                                                                    \
        }                                                                                                              \
    } while (0)

// The C callback and its argument, handed to the C++ callback as its argument. Replaced as a whole:
// once set_log_callback has returned the old record is no longer used and can go.
struct c_log_sink {
    quorix_log_callback fn;
    void *arg;
};
// Guards c_sink, the record now installed, and makes replacements run one at a time. The pointer
// is kept only so that the next quorix_set_log_callback can delete the record.
std::mutex c_sink_mutex;
c_log_sink *c_sink = nullptr;

// Reads only its own argument and leaves c_sink alone, so it takes no lock. That works because a
// record stays allocated until set_log_callback has put another in its place.
void c_log_trampoline(void *arg, quorix::log_level level, const char *function, const char *message)
{
    auto *sink = static_cast<c_log_sink *>(arg);
    sink->fn(sink->arg, static_cast<int>(level), function, message);
}

// A C receive hook and its argument. The reception flow may still be calling an earlier hook of the
// stream while a new one is installed, so every record lives until its stream is destroyed through
// this interface (or its session is).
struct c_hook_record {
    quorix_receive_hook fn;
    void *arg;
};
// Guards both maps below. Streams hold raw pointers to the records that hooks owns, so an entry
// may be erased only once its stream can no longer call them.
std::mutex hooks_mutex;
std::map<media_stream *, std::vector<std::unique_ptr<c_hook_record>>> hooks;
// The session of each stream created here, so that forget_session can find the hook records of
// streams that were not destroyed one by one.
std::map<media_stream *, session *> stream_sessions;

// Assigns rather than inserts: if a new stream gets an address that still has an entry, the entry
// takes the new session.
void remember_stream(session *s, media_stream *m)
{
    std::lock_guard<std::mutex> lock(hooks_mutex);
    stream_sessions[m] = s;
}

// Here m is only a map key and is not dereferenced, so this can run after the stream is gone.
// Erasing the hooks entry frees every record installed on that stream; an address without entries
// changes nothing.
void forget_stream(media_stream *m)
{
    std::lock_guard<std::mutex> lock(hooks_mutex);
    hooks.erase(m);
    stream_sessions.erase(m);
}

void forget_session(session *s)
{
    std::lock_guard<std::mutex> lock(hooks_mutex);
    for (auto it = stream_sessions.begin(); it != stream_sessions.end();) {
        if (it->second == s) {
            hooks.erase(it->first);
            // erase returns the next valid iterator, so the loop advances by itself only past
            // streams of other sessions; incrementing an erased iterator would be undefined. With
            // streams A and B of this session and C of another, A and B go and C stays.
            it = stream_sessions.erase(it);
        } else {
            ++it;
        }
    }
}

// Copies the header fields but not the payload: out->payload points at the same bytes as
// f->payload, so it depends on f staying allocated. f must not be null; both callers check first.
// internal carries f to quorix_frame_release.
void fill_c_frame(rtp_frame *f, quorix_frame *out)
{
    out->payload = f->payload;
    out->payload_len = f->payload_len;
    out->timestamp = f->header.timestamp;
    out->ssrc = f->header.ssrc;
    out->seq = f->header.seq;
    out->payload_type = f->header.payload;
    out->marker = f->header.marker;
    out->internal = f;
}

// Installed on the stream in place of the C hook, with the hook's record as argument. The
// quorix_frame lives on this stack, so a hook that wants to keep it must copy the struct, not the
// pointer. f itself is not deallocated here.
void c_hook_trampoline(void *arg, rtp_frame *f)
{
    if (!f)
        return;
    auto *record = static_cast<c_hook_record *>(arg);
    quorix_frame frame;
    fill_c_frame(f, &frame);
    record->fn(record->arg, &frame);
}

// Both stream-creating calls go through here, so a stream is entered in stream_sessions whichever
// one made it. A failed creation leaves no entry.
media_stream *create_stream(session *s, uint16_t local_port, uint16_t remote_port, int format, int rce_flags)
{
    media_stream *m = s->create_stream(local_port, remote_port, static_cast<rtp_format_t>(format), rce_flags);
    if (m)
        remember_stream(s, m);
    return m;
}

} // namespace

extern "C" {

void quorix_create_ctx(void **quorix_context)
{
    REFUSE_NULL_VOID(quorix_context);
    *quorix_context = new (std::nothrow) context();
}

void quorix_destroy_ctx(void *quorix_context)
{
    if (quorix_context)
        delete static_cast<context *>(quorix_context);
}

// The out-parameter is cleared before the context is checked, so a refused context still leaves
// the caller with null. Exceptions are stopped here because they must not unwind into C code; they
// too end as a null session.
void quorix_create_session(void *quorix_context, void **quorix_session, char *remote_address)
{
    REFUSE_NULL_VOID(quorix_session);
    *quorix_session = nullptr;
    REFUSE_NULL_VOID(quorix_context);
    try {
        // A null C string cannot become a std::string; it is no address, refused like an empty one.
        *quorix_session = static_cast<context *>(quorix_context)
                              ->create_session(remote_address ? std::string(remote_address) : std::string());
    } catch (...) {
        *quorix_session = nullptr;
    }
}

// Nulls are passed over without a log line. The session is destroyed first and its hook records
// afterwards, because a hook called in the meantime still reads its record. forget_session only
// compares the pointer, so the session may already be gone.
void quorix_destroy_session(void *quorix_context, void *quorix_session)
{
    if (!quorix_context || !quorix_session)
        return;
    auto *s = static_cast<session *>(quorix_session);
    static_cast<context *>(quorix_context)->destroy_session(s);
    forget_session(s);
}

void quorix_create_stream(void *quorix_session, void **quorix_stream, uint16_t local_port, uint16_t remote_port,
                          int rce_flags)
{
    REFUSE_NULL_VOID(quorix_stream);
    *quorix_stream = nullptr;
    REFUSE_NULL_VOID(quorix_session);
    *quorix_stream =
        create_stream(static_cast<session *>(quorix_session), local_port, remote_port, RTP_FORMAT_H265, rce_flags);
}

// Same path as quorix_destroy_stream_result with the result dropped; a caller that needs to know
// whether the stream went uses that one.
void quorix_destroy_stream(void *quorix_session, void *quorix_stream)
{
    REFUSE_NULL_VOID(quorix_session);
    REFUSE_NULL_VOID(quorix_stream);
    quorix_destroy_stream_result(quorix_session, quorix_stream);
}

void quorix_push_frame(void *quorix_stream, uint8_t *data, size_t data_len, int rtp_flags)
{
    REFUSE_NULL_VOID(quorix_stream);
    quorix_stream_push(quorix_stream, data, data_len, rtp_flags);
}

// Reports what quorix_create_session can only show as a null session: an exception of any type
// becomes RTP_MEMORY_ERROR, a null result RTP_INVALID_VALUE. Null addresses are passed on as empty
// strings.
int quorix_create_session_pair(void *quorix_context, void **quorix_session, const char *remote_address,
                               const char *local_address)
{
    REFUSE_NULL(quorix_session);
    *quorix_session = nullptr;
    REFUSE_NULL(quorix_context);
    try {
        *quorix_session =
            static_cast<context *>(quorix_context)
                ->create_session(remote_address ? remote_address : "", local_address ? local_address : "");
    } catch (...) {
        return RTP_MEMORY_ERROR;
    }
    return *quorix_session ? RTP_OK : RTP_INVALID_VALUE;
}

int quorix_create_stream_format(void *quorix_session, void **quorix_stream, uint16_t local_port, uint16_t remote_port,
                                int format, int rce_flags)
{
    REFUSE_NULL(quorix_stream);
    *quorix_stream = nullptr;
    REFUSE_NULL(quorix_session);
    // create_stream returns only a pointer, so the reason for a failure is taken from rtp_errno.
    // Clearing it first keeps the error of an earlier call from being reported. If it is still
    // RTP_OK after a null result, RTP_GENERIC_ERROR is returned, so a failure never reads as
    // success.
    rtp_errno = RTP_OK;
    *quorix_stream = create_stream(static_cast<session *>(quorix_session), local_port, remote_port, format, rce_flags);
    if (*quorix_stream)
        return RTP_OK;
    return rtp_errno != RTP_OK ? rtp_errno : RTP_GENERIC_ERROR;
}

int quorix_destroy_stream_result(void *quorix_session, void *quorix_stream)
{
    REFUSE_NULL(quorix_session);
    REFUSE_NULL(quorix_stream);
    auto *m = static_cast<media_stream *>(quorix_stream);
    rtp_error_t ret = static_cast<session *>(quorix_session)->destroy_stream(m);
    // On any other result the stream may still exist and call its hooks, so their records have to
    // stay.
    if (ret == RTP_OK)
        forget_stream(m);
    return ret;
}

int quorix_stream_push(void *quorix_stream, uint8_t *data, size_t data_len, int rtp_flags)
{
    REFUSE_NULL(quorix_stream);
    return static_cast<media_stream *>(quorix_stream)->push_frame(data, data_len, rtp_flags);
}

int quorix_stream_push_ts(void *quorix_stream, uint8_t *data, size_t data_len, uint32_t timestamp, int rtp_flags)
{
    REFUSE_NULL(quorix_stream);
    return static_cast<media_stream *>(quorix_stream)->push_frame(data, data_len, timestamp, rtp_flags);
}

namespace {

// Any value but QUORIX_EXT_TWO_BYTE becomes one_byte; an unknown form is not reported as an error.
quorix::extension_form form_of(int form)
{
    return form == QUORIX_EXT_TWO_BYTE ? quorix::extension_form::two_byte : quorix::extension_form::one_byte;
}

} // namespace

int quorix_stream_register_extension(void *quorix_stream, unsigned id, const char *uri, int form)
{
    REFUSE_NULL(quorix_stream);
    REFUSE_NULL(uri);
    return static_cast<media_stream *>(quorix_stream)->register_extension(id, uri, form_of(form));
}

int quorix_stream_register_app_extension(void *quorix_stream, unsigned id, const char *uri, size_t length,
                                         int placement, int form)
{
    REFUSE_NULL(quorix_stream);
    REFUSE_NULL(uri);
    // As in form_of, there is no error case: whatever is not QUORIX_EXT_EVERY_PACKET counts as
    // first_packet.
    const auto where = placement == QUORIX_EXT_EVERY_PACKET ? quorix::extension_placement::every_packet
                                                            : quorix::extension_placement::first_packet;
    return static_cast<media_stream *>(quorix_stream)->register_extension(id, uri, length, where, form_of(form));
}

int quorix_stream_push_ext(void *quorix_stream, uint8_t *data, size_t data_len, const quorix_extension_bytes *ext,
                           size_t count, int rtp_flags)
{
    REFUSE_NULL(quorix_stream);
    // A null array is accepted with a count of 0, since the loop below then reads nothing.
    if (count && !ext)
        return RTP_INVALID_VALUE;
    // Converted element by element because the C and C++ structs are separate types. options only
    // points at this vector, so it has to live until push_frame returns. The extension data itself
    // is not copied here.
    std::vector<quorix::extension_bytes> bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = {ext[i].id, ext[i].data, ext[i].len};
    quorix::push_options options;
    options.extensions = bytes.data();
    options.extension_count = count;
    return static_cast<media_stream *>(quorix_stream)->push_frame(data, data_len, options, rtp_flags);
}

int quorix_stream_pull(void *quorix_stream, size_t timeout_ms, quorix_frame *frame)
{
    // The frame is checked and emptied before the stream is looked at, so every later failure
    // leaves internal null and a quorix_frame_release on it deallocates nothing.
    REFUSE_NULL(frame);
    *frame = quorix_frame{};
    REFUSE_NULL(quorix_stream);
    // A null frame with rtp_errno still RTP_OK is reported as RTP_TIMEOUT, so an error left by an
    // earlier call has to be cleared before pulling.
    rtp_errno = RTP_OK;
    rtp_frame *f = static_cast<media_stream *>(quorix_stream)->pull_frame(timeout_ms);
    if (!f)
        return rtp_errno != RTP_OK ? rtp_errno : RTP_TIMEOUT;
    fill_c_frame(f, frame);
    return RTP_OK;
}

int quorix_frame_release(quorix_frame *frame)
{
    REFUSE_NULL(frame);
    // The struct is emptied after the deallocation, so releasing it a second time finds internal
    // null and does nothing. A copy of the struct made earlier still holds the old pointer and
    // must not be released as well.
    if (frame->internal)
        quorix::frame::dealloc_frame(static_cast<rtp_frame *>(frame->internal));
    *frame = quorix_frame{};
    return RTP_OK;
}

int quorix_stream_install_receive_hook(void *quorix_stream, void *arg, quorix_receive_hook hook)
{
    REFUSE_NULL(quorix_stream);
    REFUSE_NULL(hook);
    auto *m = static_cast<media_stream *>(quorix_stream);
    // Held over both the install and the push_back, so that another install or a forget_stream
    // cannot run between the stream learning of the record and the map owning it.
    std::lock_guard<std::mutex> lock(hooks_mutex);
    auto record = std::unique_ptr<c_hook_record>(new (std::nothrow) c_hook_record{hook, arg});
    if (!record)
        return RTP_MEMORY_ERROR;
    rtp_error_t ret = m->install_receive_hook(record.get(), c_hook_trampoline);
    // On success ownership moves into the map; the record stays where it is on the heap, so the
    // raw pointer given to the stream remains valid. On failure the unique_ptr frees it on return.
    if (ret == RTP_OK)
        hooks[m].push_back(std::move(record));
    return ret;
}

int quorix_stream_install_key_picture_hook(void *quorix_stream, void *arg, quorix_key_picture_hook hook)
{
    REFUSE_NULL(quorix_stream);
    // The C and C++ hook types are the same: C's bool is the platform ABI's C++ bool.
    return static_cast<media_stream *>(quorix_stream)->install_key_picture_request_hook(arg, hook);
}

// Needs no record or trampoline, unlike the receive hook, because hook and arg go to the stream as
// they are. The hook is not checked here: a null one reaches the stream, whose result is returned.
int quorix_stream_install_target_bitrate_hook(void *quorix_stream, void *arg, quorix_target_bitrate_hook hook)
{
    REFUSE_NULL(quorix_stream);
    return static_cast<media_stream *>(quorix_stream)->install_target_bitrate_hook(arg, hook);
}

int quorix_stream_request_key_picture(void *quorix_stream)
{
    REFUSE_NULL(quorix_stream);
    return static_cast<media_stream *>(quorix_stream)->request_key_picture();
}

int quorix_stream_configure(void *quorix_stream, int rcc_flag, ssize_t value)
{
    REFUSE_NULL(quorix_stream);
    return static_cast<media_stream *>(quorix_stream)->configure_ctx(rcc_flag, value);
}

int quorix_stream_get_configuration(void *quorix_stream, int rcc_flag, int64_t *value)
{
    REFUSE_NULL(quorix_stream);
    REFUSE_NULL(value);
    int v = static_cast<media_stream *>(quorix_stream)->get_configuration_value(rcc_flag);
    // An SSRC uses all 32 bits, so its int form may be negative without being an error: 0x80000001
    // arrives as -2147483647 and the cast turns it back into 2147483649. These two flags must
    // therefore be handled before the test for negative values.
    if (rcc_flag == RCC_SSRC || rcc_flag == RCC_REMOTE_SSRC) {
        *value = static_cast<uint32_t>(v);
        return RTP_OK;
    }
    // For the other flags a negative value is returned as the error code, and *value is left
    // untouched.
    if (v < 0)
        return v;
    *value = v;
    return RTP_OK;
}

int quorix_stream_get_ssrc(void *quorix_stream, uint32_t *ssrc)
{
    REFUSE_NULL(quorix_stream);
    REFUSE_NULL(ssrc);
    *ssrc = static_cast<media_stream *>(quorix_stream)->get_ssrc();
    return RTP_OK;
}

int quorix_stream_add_srtp_ctx(void *quorix_stream, const uint8_t *key, const uint8_t *salt)
{
    REFUSE_NULL(quorix_stream);
    REFUSE_NULL(key);
    REFUSE_NULL(salt);
    // The library copies the key and salt; it does not write through them.
    return static_cast<media_stream *>(quorix_stream)
        ->add_srtp_ctx(const_cast<uint8_t *>(key), const_cast<uint8_t *>(salt));
}

int quorix_stream_write_sdp(void *quorix_stream, int include_crypto_line, char *buf, size_t buf_len, size_t *sdp_len)
{
    REFUSE_NULL(quorix_stream);
    std::string sdp;
    rtp_error_t ret =
        static_cast<media_stream *>(quorix_stream)
            ->write_sdp(sdp, include_crypto_line ? quorix::sdp_keys::include_crypto_line : quorix::sdp_keys::omit);
    if (ret != RTP_OK)
        return ret;
    // The length, without the NUL, is handed out before the buffer is judged. A caller can thus
    // pass a null buf to learn the size, though that call logs an error and returns
    // RTP_INVALID_VALUE.
    if (sdp_len)
        *sdp_len = sdp.size();
    // The comparison is <= to leave room for the NUL: a text of 300 bytes is refused with buf_len
    // 300 and fits with 301. A refusal writes nothing to buf.
    if (!buf || buf_len <= sdp.size()) {
        LOG_ERROR("Invalid argument buf_len: %zu bytes, the description needs %zu and its terminating NUL", buf_len,
                  sdp.size());
        return RTP_INVALID_VALUE;
    }
    std::memcpy(buf, sdp.c_str(), sdp.size() + 1);
    return RTP_OK;
}

const char *quorix_error_string(int result)
{
    return quorix::error_string(static_cast<rtp_error_t>(result));
}

int quorix_set_log_level(int level)
{
    return quorix::set_log_level(static_cast<quorix::log_level>(level));
}

int quorix_get_log_level(void)
{
    return static_cast<int>(quorix::get_log_level());
}

void quorix_set_log_callback(quorix_log_callback callback, void *arg)
{
    std::lock_guard<std::mutex> lock(c_sink_mutex);
    c_log_sink *old = c_sink;
    // A null callback, or an allocation that yields null, leaves c_sink null. The next line then
    // installs no trampoline, so c_log_trampoline is never given a null record to read.
    c_sink = callback ? new (std::nothrow) c_log_sink{callback, arg} : nullptr;
    quorix::set_log_callback(c_sink ? c_log_trampoline : nullptr, c_sink);
    delete old;
}

} // extern "C"

namespace {

// octets_received is cut to its low 32 bits, so 4294967301 becomes 5; quorix_get_stats hands out
// the uncut number in source_octets_received_64. The memset also clears padding, which matters
// because the record is later copied out as raw bytes.
quorix_source_stats to_c(const quorix::source_stats &s)
{
    quorix_source_stats c;
    std::memset(&c, 0, sizeof(c));
    c.ssrc = s.ssrc;
    c.packets_received = s.packets_received;
    c.octets_received = static_cast<uint32_t>(s.octets_received);
    c.cumulative_lost = s.cumulative_lost;
    c.fraction_lost = s.fraction_lost;
    c.extended_highest_seq = s.extended_highest_seq;
    c.jitter = s.jitter;
    c.jitter_ms = s.jitter_ms;
    c.rtt_valid = s.rtt_valid;
    c.rtt_ms = s.rtt_ms;
    c.rtt_clamped = s.rtt_clamped;
    c.sender_info_valid = s.sender_info_valid;
    c.sender_packet_count = s.sender_packet_count;
    c.sender_octet_count = s.sender_octet_count;
    return c;
}

quorix_source_departure departure_of(const quorix::source_stats &s)
{
    quorix_source_departure c;
    std::memset(&c, 0, sizeof(c));
    c.left = s.left;
    c.timed_out = s.timed_out;
    c.left_ntp = s.left_ntp;
    return c;
}

// The sources the record has room for, in ascending SSRC order: every present one, then the latest
// to leave.
std::vector<const quorix::source_stats *> sources_with_room(const std::vector<quorix::source_stats> &all)
{
    // Holds pointers into all, not copies, so the result is usable only while the caller's vector
    // is alive and unchanged.
    std::vector<const quorix::source_stats *> chosen;
    chosen.reserve(all.size());
    for (const auto &s : all)
        chosen.push_back(&s);
    // A list that fits is returned in the order it came, so ascending SSRC order here rests on the
    // input having it.
    if (chosen.size() <= QUORIX_STATS_MAX_SOURCES)
        return chosen;
    // Departed sources sort behind present ones by falling left_ntp, so the cut takes the earliest
    // departures first. With room for three, take 10 and 40 present with equal left_ntp, 20 left
    // at 500 and 30 left at 900: the order becomes 10, 40, 30, 20, the cut drops 20, and the
    // second sort gives 10, 30, 40. If more are present than fit, some of those are cut too.
    std::stable_sort(chosen.begin(), chosen.end(), [](const quorix::source_stats *a, const quorix::source_stats *b) {
        if (a->left != b->left)
            return !a->left;
        return a->left_ntp > b->left_ntp;
    });
    chosen.resize(QUORIX_STATS_MAX_SOURCES);
    std::sort(chosen.begin(), chosen.end(),
              [](const quorix::source_stats *a, const quorix::source_stats *b) { return a->ssrc < b->ssrc; });
    return chosen;
}

// c starts uninitialised, so a field added to quorix_recovery_stats needs its own line here.
// repeats_ignored is not part of this record; quorix_get_stats puts it in
// recovery_repeats_ignored.
quorix_recovery_stats to_c(const quorix::recovery_stats &r)
{
    quorix_recovery_stats c;
    c.nacks_sent = r.nacks_sent;
    c.nacks_received = r.nacks_received;
    c.packets_retransmitted = r.packets_retransmitted;
    c.retransmissions_refused = r.retransmissions_refused;
    c.packets_recovered = r.packets_recovered;
    c.packets_given_up = r.packets_given_up;
    c.plis_sent = r.plis_sent;
    c.plis_received = r.plis_received;
    c.firs_sent = r.firs_sent;
    c.firs_received = r.firs_received;
    c.feedback_rejected = r.feedback_rejected;
    c.duplicates_dropped = r.duplicates_dropped;
    return c;
}

} // namespace

// Builds the full record locally, then copies out only as much as the caller's size field covers.
// That lets a caller compiled with a shorter record keep working, provided new fields are added at
// the end. The caller must set stats->size before the call.
extern "C" int quorix_get_stats(void *quorix_stream, quorix_stream_stats *stats)
{
    REFUSE_NULL(quorix_stream);
    REFUSE_NULL(stats);
    // The copy at the end subtracts sizeof(size_t) from this size. A smaller value would wrap
    // around to a huge unsigned length.
    if (stats->size < sizeof(stats->size)) {
        LOG_ERROR("Invalid argument stats->size: %zu bytes cannot hold the record's size field", stats->size);
        return RTP_INVALID_VALUE;
    }

    quorix::stream_stats s = static_cast<quorix::media_stream *>(quorix_stream)->get_stats();
    quorix_stream_stats full;
    // Clears the slots beyond source_count, the padding and the size field, so no stack contents
    // reach the caller.
    std::memset(&full, 0, sizeof(full));
    full.ssrc = s.ssrc;
    full.packets_sent = s.packets_sent;
    full.octets_sent = static_cast<uint32_t>(s.octets_sent);
    full.octets_sent_64 = s.octets_sent;
    full.rtcp_reports_sent = s.rtcp_reports_sent;
    // These pointers lead into s.sources, so s has to stay alive and unmodified until the loop
    // below is done.
    const std::vector<const quorix::source_stats *> sources = sources_with_room(s.sources);
    full.source_count = static_cast<uint32_t>(sources.size());
    // The three arrays run in parallel: index i means the same source in each. The sources were
    // already cut to QUORIX_STATS_MAX_SOURCES, which bounds the writes.
    for (uint32_t i = 0; i < full.source_count; ++i) {
        full.sources[i] = to_c(*sources[i]);
        full.source_octets_received_64[i] = sources[i]->octets_received;
        full.source_departures[i] = departure_of(*sources[i]);
    }
    full.recovery = to_c(s.recovery);
    // The brace lists here and below fill fields by position, not by name. Reordering the fields
    // of a C record, or inserting one in the middle, would put counters under the wrong names
    // without an error if the types still convert.
    full.security = {s.security.srtp_auth_failures, s.security.srtp_replays, s.security.srtp_own_ssrc_dropped,
                     s.security.zrtp_messages_dropped, s.security.dtls_records_dropped};
    const quorix::transport_feedback_stats &f = s.feedback;
    full.feedback = {f.reports_sent, f.reports_received, f.packets_reported_received, f.packets_reported_lost,
                     f.feedback_rejected};
    full.recovery_repeats_ignored = s.recovery.repeats_ignored;
    const quorix::congestion_stats &g = s.congestion;
    full.congestion = {g.target_bitrate, g.delay_based_bitrate, g.loss_based_bitrate,
                       g.pacing_bitrate, g.queue_delay_ms,      g.frames_dropped_by_pacer};
    const quorix::playout_stats &o = s.playout;
    full.playout = {o.delay_ms, o.frames_given_up, o.frames_late, o.access_units_incomplete};
    const quorix::fec_stats &e = s.fec;
    full.fec = {e.fec_packets_sent, e.fec_packets_received, e.packets_rebuilt, e.fec_packets_refused};
    full.payloads_refused = s.payloads_refused;

    // The caller's size field stays as it was: it says what the caller's record holds.
    size_t size = stats->size;
    // Relies on size being the first field, and skips it on both sides. With an 8-byte size_t and
    // a longer full record, a caller's size of 200 gets bytes 8 to 199 and a size of 8 gets none.
    // A caller whose record is longer than full keeps its tail as it was.
    std::memcpy(reinterpret_cast<char *>(stats) + sizeof(size_t), reinterpret_cast<char *>(&full) + sizeof(size_t),
                std::min(size, sizeof(full)) - sizeof(size_t));
    return RTP_OK;
}

int quorix_context_dtls_fingerprint(void *quorix_context, char *buf, size_t buf_len, size_t *len)
{
    REFUSE_NULL(quorix_context);
    const std::string text = static_cast<context *>(quorix_context)->dtls_fingerprint();
    // An empty text means there is no fingerprint to give; buf and *len are left untouched then.
    if (text.empty())
        return RTP_NOT_SUPPORTED;
    if (len)
        *len = text.size();
    // Same contract as quorix_stream_write_sdp: the length is already out, the buffer needs one
    // byte more than the text, and a buffer too short gets nothing rather than a cut text.
    if (!buf || buf_len <= text.size()) {
        LOG_ERROR("Invalid argument buf_len: %zu bytes, the fingerprint needs %zu and its terminating NUL", buf_len,
                  text.size());
        return RTP_INVALID_VALUE;
    }
    std::memcpy(buf, text.c_str(), text.size() + 1);
    return RTP_OK;
}

int quorix_context_set_dtls_certificate(void *quorix_context, const char *cert_pem, const char *key_pem)
{
    REFUSE_NULL(quorix_context);
    REFUSE_NULL(cert_pem);
    REFUSE_NULL(key_pem);
    // The copy is wiped once read; the caller's text is the caller's to wipe.
    std::string key(key_pem);
    return static_cast<context *>(quorix_context)->set_dtls_certificate(cert_pem, key);
}

int quorix_stream_set_dtls_peer(void *quorix_stream, const char *fingerprint, int role)
{
    REFUSE_NULL(quorix_stream);
    REFUSE_NULL(fingerprint);
    // Checked first because the conversion below knows only two outcomes: any value other than
    // QUORIX_DTLS_ACTIVE would otherwise quietly become passive.
    if (role != QUORIX_DTLS_ACTIVE && role != QUORIX_DTLS_PASSIVE) {
        LOG_ERROR("Invalid argument role: %d (QUORIX_DTLS_ACTIVE or QUORIX_DTLS_PASSIVE)", role);
        return RTP_INVALID_VALUE;
    }
    return static_cast<media_stream *>(quorix_stream)
        ->set_dtls_peer(fingerprint,
                        role == QUORIX_DTLS_ACTIVE ? quorix::dtls_setup::active : quorix::dtls_setup::passive);
}

int quorix_stream_start_dtls(void *quorix_stream, size_t timeout_ms)
{
    REFUSE_NULL(quorix_stream);
    return static_cast<media_stream *>(quorix_stream)->start_dtls(timeout_ms);
}

int quorix_stream_start_dtls_async(void *quorix_stream)
{
    REFUSE_NULL(quorix_stream);
    return static_cast<media_stream *>(quorix_stream)->start_dtls_async();
}

int quorix_stream_wait_dtls(void *quorix_stream, size_t timeout_ms)
{
    REFUSE_NULL(quorix_stream);
    return static_cast<media_stream *>(quorix_stream)->wait_dtls(timeout_ms);
}
