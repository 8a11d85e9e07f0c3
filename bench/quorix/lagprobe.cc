// SPDX-License-Identifier: BSD-2-Clause
// lagprobe: sends a coded video file (or the atlas data of a V3C file) at a fixed rate to a peer that
// echoes every frame back, and reports the round-trip latency per picture class.

#include "quorix/v3c_util.hh"
#include "util/ivf.hh"
#include "util/util.hh"

#include <quorix/context.hh>
#include <quorix/frame.hh>
#include <quorix/log.hh>
#include <quorix/media_stream.hh>
#include <quorix/session.hh>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

using quorix::context;
using quorix::media_stream;
using quorix::session;
using quorix::frame::rtp_frame;

namespace {

constexpr const char *PROGRAM_PATH = "quorix/lagprobe";
constexpr const char *RESULTS_FILE = "latency_results";

// Written by the sending thread before each push, read by the hook.
std::atomic<int64_t> frame_send_time{0};
bool vvc_headers = false;
bool atlas_enabled = false;
stream_format input_format = stream_format::h265;

// Written only by the hook (library reception thread); read after the stream is destroyed. Round trips
// are summed in microseconds and reported in fractional milliseconds.
size_t total = 0;
size_t total_intra = 0;
size_t total_inter = 0;
size_t nintras = 0;
size_t ninters = 0;
size_t frames = 0;
size_t n_non_vcl = 0;
int total_frames_received = 0;

// One record per returned frame, in order of return, for the percentiles and LAGPROBE_FRAMES. The
// array is sized before the first push and only then published through its capacity, so the hook
// never allocates and a stray early frame finds a capacity of zero.
struct returned_frame {
    int64_t round_trip_us;
    picture_class cls;
};
std::vector<returned_frame> returned;
std::atomic<size_t> returned_capacity{0};

// Set by main when SRTP is requested; lagecho must be given the same values.
std::vector<uint8_t> srtp_key;
std::vector<uint8_t> srtp_salt;

int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

void hook_sender(void *arg, rtp_frame *frame);

// LAGPROBE_CC=1: congestion control on both streams (the echo too); the pacer replaces fragment pacing.
bool congestion_control()
{
    const char *v = std::getenv("LAGPROBE_CC");
    return v && std::strcmp(v, "1") == 0;
}

// Creates the session and stream. False when either could not be created or SRTP keys were refused;
// whatever was created is left in *session / *mStream for cleanup_quorix.
bool intialize_quorix(context &rtp_ctx, session **session, media_stream **mStream, std::string remote_address,
                      std::string local_address, uint16_t local_port, uint16_t remote_port, bool srtp, bool vvc,
                      bool optimize_latency, bool atlas)
{
    int flags = optimize_latency ? RCE_NO_FLAGS : RCE_PACE_FRAGMENT_SENDING;
    if (congestion_control())
        flags = RCE_RTCP | RCE_CONGESTION_CONTROL;
    // Authenticated, as lagecho's: with encryption alone a peer with another key returns garbage
    // that would be counted as returned frames.
    if (srtp)
        flags |= RCE_SRTP | RCE_SRTP_KMNGMNT_USER | RCE_SRTP_AUTHENTICATE_RTP;

    rtp_format_t fmt = atlas ? RTP_FORMAT_ATLAS : (vvc ? RTP_FORMAT_H266 : RTP_FORMAT_H265);
    if (is_ivf_format(input_format))
        fmt = input_format == stream_format::vp9 ? RTP_FORMAT_VP9 : RTP_FORMAT_AV1;

    *mStream = nullptr;
    *session = rtp_ctx.create_session(remote_address, local_address);
    if (!*session) {
        std::cerr << "Failed to create a session toward " << remote_address << " from " << local_address << ": "
                  << quorix::error_string(rtp_errno) << std::endl;
        return false;
    }

    *mStream = (*session)->create_stream(local_port, remote_port, fmt, flags);
    if (!*mStream) {
        std::cerr << "Failed to create the media stream " << local_address << ":" << local_port << " -> "
                  << remote_address << ":" << remote_port << ": " << quorix::error_string(rtp_errno) << std::endl;
        return false;
    }

    if (srtp) {
        if (srtp_key.size() != SRTP_MASTER_KEY_SIZE || srtp_salt.size() != SRTP_MASTER_SALT_SIZE) {
            std::cerr << "SRTP master key and salt are not loaded" << std::endl;
            return false;
        }
        rtp_error_t ret = (*mStream)->add_srtp_ctx(srtp_key.data(), srtp_salt.data());
        if (ret != RTP_OK) {
            std::cerr << "Failed to install the SRTP master key on the media stream: " << quorix::error_string(ret)
                      << std::endl;
            return false;
        }
    }

    (*mStream)->configure_ctx(RCC_UDP_RCV_BUF_SIZE, 40000000);
    (*mStream)->configure_ctx(RCC_RING_BUFFER_SIZE, 40000000);
    (*mStream)->configure_ctx(RCC_UDP_SND_BUF_SIZE, 40000000);
    (*mStream)->configure_ctx(RCC_PKT_MAX_DELAY, 1000);
    (*mStream)->configure_ctx(RCC_POLL_TIMEOUT, 1000);
    (*mStream)->configure_ctx(RCC_REALTIME_SCHEDULING, realtime_scheduling_setting());
    (*mStream)->configure_ctx(RCC_PLAYOUT_DELAY, playout_delay_setting());
    return true;
}

void cleanup_quorix(context &rtp_ctx, session *session, media_stream *mStream)
{
    if (!session)
        return;
    if (mStream)
        session->destroy_stream(mStream);
    rtp_ctx.destroy_session(session);
}

void hook_sender(void *arg, rtp_frame *frame)
{
    (void)arg;
    if (!frame)
        return;

    int64_t elapsed_ns = now_ns() - frame_send_time.load();
    size_t latency_us = elapsed_ns > 0 ? static_cast<size_t>(elapsed_ns / 1000) : 0;

    picture_class cls = classify_frame(input_format, frame->payload, frame->payload_len);
    switch (cls) {
    case picture_class::inter:
        total += latency_us;
        total_inter += latency_us;
        ++ninters;
        ++frames;
        break;
    case picture_class::intra:
        total += latency_us;
        total_intra += latency_us;
        ++nintras;
        ++frames;
        break;
    case picture_class::non_vcl:
        ++n_non_vcl;
        break;
    case picture_class::none:
        break;
    }

    size_t index = static_cast<size_t>(total_frames_received);
    if (index < returned_capacity.load(std::memory_order_acquire))
        returned[index] = {static_cast<int64_t>(latency_us), cls};
    ++total_frames_received;
    quorix::frame::dealloc_frame(frame);
}

namespace {

// What the test sends: the frames of a chunked file, or the atlas NAL units of a V3C file.
struct send_plan {
    char *mem = nullptr;
    size_t len = 0;
    std::vector<uint64_t> chunk_sizes;
    std::vector<uint64_t> chunk_offsets; // IVF: where each frame lies; else the chunks tile the file
    v3c_file_map map;
};

// Where the echoes should come from, for the report.
struct peer {
    std::string address;
    uint16_t port;
    bool srtp;
};

// Sleeps until the k-th absolute mark after start; a late push is followed by pushes without sleep
// until the schedule is met again.
void pace(std::chrono::system_clock::time_point start, uint64_t k, uint64_t period)
{
    uint64_t runtime = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - start).count() / 1000);
    if (runtime < k * period)
        std::this_thread::sleep_for(std::chrono::microseconds(k * period - runtime));
}

// The chunk sizes must tile a prefix of the input. A tail of the size file shorter than one entry
// has been ignored, with a warning, by get_chunk_sizes.
bool check_chunks(const std::vector<uint64_t> &chunk_sizes, size_t len)
{
    uint64_t left = len;
    for (size_t i = 0; i < chunk_sizes.size(); ++i) {
        if (chunk_sizes[i] > left) {
            std::cerr << "Chunk " << i << " is " << chunk_sizes[i] << " bytes but only " << left
                      << " bytes of the input file are left" << std::endl;
            return false;
        }
        left -= chunk_sizes[i];
    }
    return true;
}

bool is_sent_atlas_unit(const char *mem, const nal_info &nal)
{
    return nal.size > 0 && ((static_cast<uint8_t>(mem[nal.location]) >> 1) & 0x3F) < 30;
}

// Maps the input and reads its frame sizes or V3C index; false (with the reason on stderr) when there
// is nothing to send.
bool load_input(const std::string &input_file, bool atlas, send_plan &plan)
{
    plan.mem = get_mem(input_file, plan.len);
    if (atlas) {
        if (!plan.mem)
            return false;
        if (!mmap_v3c_file(plan.mem, plan.len, plan.map)) {
            std::cerr << "Cannot send " << input_file << ": it is not a valid V3C sample stream" << std::endl;
            return false;
        }
        std::cout << "Starting latency send test with Atlas data" << std::endl;
        return true;
    }
    if (is_ivf_format(input_format)) {
        ivf_frames frames;
        if (!read_ivf_frames(plan.mem, plan.len, frames)) {
            std::cerr << "Cannot send " << input_file << ": it is not an IVF file" << std::endl;
            return false;
        }
        plan.chunk_offsets = std::move(frames.offsets);
        plan.chunk_sizes = std::move(frames.sizes);
        std::cout << "Starting latency send test with " << plan.chunk_sizes.size() << " frames" << std::endl;
        return true;
    }
    std::string name = input_file;
    std::string chunk_file = get_chunk_filename(name);
    get_chunk_sizes(chunk_file, plan.chunk_sizes);
    if (plan.chunk_sizes.empty()) {
        std::cerr << "No frame sizes read from " << chunk_file << std::endl;
        return false;
    }
    std::cout << "Starting latency send test with " << plan.chunk_sizes.size() << " chunks" << std::endl;
    return plan.mem && check_chunks(plan.chunk_sizes, plan.len);
}

size_t planned_pushes(const send_plan &plan, bool atlas)
{
    if (!atlas)
        return plan.chunk_sizes.size();
    size_t n = 0;
    for (const auto &unit : plan.map.ad_units)
        for (const auto &nal : unit.nal_infos)
            n += is_sent_atlas_unit(plan.mem, nal) ? 1 : 0;
    return n;
}

// Room for every frame that can come back: an access unit returns as several NAL units (parameter
// sets, SEI, slices). Frames beyond it are still counted, only not kept for the percentiles.
void reserve_returned_frames(size_t pushes)
{
    returned.assign(8 * pushes + 64, returned_frame{0, picture_class::none});
    returned_capacity.store(returned.size(), std::memory_order_release);
}

bool push_one(media_stream *stream, uint8_t *data, size_t size, int flags)
{
    frame_send_time = now_ns();
    rtp_error_t ret = stream->push_frame(data, size, flags);
    if (ret != RTP_OK) {
        std::cerr << "push_frame() failed!" << std::endl;
        std::cerr << "  " << quorix::error_string(ret) << std::endl;
        return false;
    }
    return true;
}

// Pushes everything at the given rate; false after a failed push.
bool send_all(media_stream *stream, const send_plan &plan, bool atlas, float fps)
{
    uint64_t period = static_cast<uint64_t>(1000000.0f / fps);

    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    auto start = std::chrono::system_clock::now();
    uint64_t k = 0;

    if (atlas) {
        for (const auto &unit : plan.map.ad_units) {
            for (const auto &nal : unit.nal_infos) {
                if (!is_sent_atlas_unit(plan.mem, nal))
                    continue;
                if (!push_one(stream, reinterpret_cast<uint8_t *>(plan.mem + nal.location), nal.size, RTP_NO_H26X_SCL))
                    return false;
                pace(start, ++k, period);
            }
        }
        return true;
    }
    uint64_t offset = 0;
    for (size_t i = 0; i < plan.chunk_sizes.size(); ++i) {
        if (!plan.chunk_offsets.empty())
            offset = plan.chunk_offsets[i];
        if (!push_one(stream, reinterpret_cast<uint8_t *>(plan.mem + offset), plan.chunk_sizes[i], RTP_NO_FLAGS))
            return false;
        offset += plan.chunk_sizes[i];
        pace(start, ++k, period);
    }
    return true;
}

// Nearest-rank percentile of sorted values.
double percentile_ms(const std::vector<int64_t> &sorted, double p)
{
    if (sorted.empty())
        return std::nan("");
    size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
    return static_cast<double>(sorted[std::max<size_t>(rank, 1) - 1]) / 1000.0;
}

const char *class_name(picture_class cls)
{
    switch (cls) {
    case picture_class::intra:
        return "intra";
    case picture_class::inter:
        return "inter";
    case picture_class::non_vcl:
        return "non-vcl";
    case picture_class::none:
        break;
    }
    return "other";
}

size_t recorded_frames()
{
    return std::min(static_cast<size_t>(total_frames_received), returned.size());
}

// The plain-language summary: what was measured, in which unit.
void print_summary(const peer &to, size_t sent)
{
    std::vector<int64_t> pictures;
    pictures.reserve(recorded_frames());
    for (size_t i = 0; i < recorded_frames(); ++i)
        if (returned[i].cls == picture_class::intra || returned[i].cls == picture_class::inter)
            pictures.push_back(returned[i].round_trip_us);
    std::sort(pictures.begin(), pictures.end());

    size_t lost = sent > frames ? sent - frames : 0;
    std::printf("Summary: round trips to %s:%u\n", to.address.c_str(), static_cast<unsigned>(to.port));
    std::printf("  frames sent %zu, returned %zu, lost %zu (%.1f %%)\n", sent, frames, lost,
                sent ? 100.0 * static_cast<double>(lost) / static_cast<double>(sent) : 0.0);
    std::printf("  round trip per frame, ms: median %.3f, p90 %.3f, p99 %.3f, max %.3f\n", percentile_ms(pictures, 50),
                percentile_ms(pictures, 90), percentile_ms(pictures, 99), percentile_ms(pictures, 100));
    std::printf("  frames returned by class: intra %zu, inter %zu\n", nintras, ninters);
    // The count of "Ending latency send test" is every frame the stream handed over: parameter sets
    // and SEI travel as frames of their own, and units too short to classify are counted only there.
    size_t received = static_cast<size_t>(total_frames_received);
    size_t unclassified = received - std::min(received, frames + n_non_vcl);
    std::printf("  frames received %zu: returned %zu, non-VCL NAL units %zu, unclassified %zu\n", received, frames,
                n_non_vcl, unclassified);
    std::fflush(stdout);
}

// One line per returned frame: index (from 1, in order of return), class, round trip in microseconds.
bool write_frame_lines(const char *path)
{
    std::ofstream out(path, std::ios::trunc);
    if (!out) {
        std::cerr << "Cannot write the per-frame round trips to " << path << " (LAGPROBE_FRAMES)" << std::endl;
        return false;
    }
    out << "# index class round_trip_us\n";
    for (size_t i = 0; i < recorded_frames(); ++i)
        out << i + 1 << ' ' << class_name(returned[i].cls) << ' ' << returned[i].round_trip_us << '\n';
    return static_cast<bool>(out);
}

float microseconds_to_ms(float average_us)
{
    return average_us / 1000.0f;
}

// Part of the report that keeps its historical lines; then the summary, the frame file and the
// verdict. 0 when at least one frame came back.
int report(const peer &to, size_t sent)
{
    float intra = microseconds_to_ms(average_ms(total_intra, nintras));
    float inter = microseconds_to_ms(average_ms(total_inter, ninters));
    float avg = microseconds_to_ms(average_ms(total, frames));

    std::cout << "total intra time " << static_cast<double>(total_intra) / 1000.0 << ", total inter time "
              << static_cast<double>(total_inter) / 1000.0 << std::endl;
    std::cout << "intras: " << nintras << ", inters: " << ninters << ", non-vcl: " << n_non_vcl << std::endl;
    fprintf(stderr, "%zu: intra %lf, inter %lf, avg %lf\n", frames, static_cast<double>(intra),
            static_cast<double>(inter), static_cast<double>(avg));
    write_latency_results_to_file(RESULTS_FILE, frames, intra, inter, avg);
    std::cout << "Ending latency send test with " << total_frames_received << " frames received" << std::endl;
    print_summary(to, sent);

    int status = 0;
    if (const char *path = std::getenv("LAGPROBE_FRAMES"))
        status = write_frame_lines(path) ? 0 : 1;
    if (total_frames_received == 0) {
        // Authenticated SRTP refuses every packet of a peer with another key, so nothing comes back.
        std::cerr << "no frame returned from " << to.address << ":" << to.port << ": is lagecho running"
                  << (to.srtp ? " with the same SRTP key and salt?" : "?") << std::endl;
        status = 1;
    }
    return status;
}

} // namespace

int sender(std::string input_file, std::string local_address, uint16_t local_port, std::string remote_address,
           uint16_t remote_port, float fps, bool vvc, bool srtp, bool atlas)
{
    context rtp_ctx;
    session *sess = nullptr;
    media_stream *stream = nullptr;

    if (!intialize_quorix(rtp_ctx, &sess, &stream, remote_address, local_address, local_port, remote_port, srtp, vvc,
                          true, atlas)) {
        cleanup_quorix(rtp_ctx, sess, stream);
        return 1;
    }
    rtp_error_t ret = stream->install_receive_hook(nullptr, hook_sender);
    if (ret != RTP_OK) {
        std::cerr << "Failed to install the receive hook: " << quorix::error_string(ret) << std::endl;
        cleanup_quorix(rtp_ctx, sess, stream);
        return 1;
    }

    // Early failures still tear the stream down: its reception threads must not outlive main.
    send_plan plan;
    if (!load_input(input_file, atlas, plan)) {
        cleanup_quorix(rtp_ctx, sess, stream);
        return 1;
    }
    size_t sent = planned_pushes(plan, atlas);
    reserve_returned_frames(sent);

    bool complete = send_all(stream, plan, atlas, fps);
    if (complete)
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const quorix::congestion_stats cc = stream->get_stats().congestion;
    cleanup_quorix(rtp_ctx, sess, stream);
    if (!complete)
        return 1;
    int status = report({remote_address, remote_port, srtp}, sent);
    if (congestion_control())
        std::printf("  congestion control: target %.0f kbit/s (delay-based %.0f, loss-based %.0f), pacing %.0f kbit/s, "
                    "pacer queue %.1f ms, frames dropped by the pacer %llu\n",
                    static_cast<double>(cc.target_bitrate) / 1e3, static_cast<double>(cc.delay_based_bitrate) / 1e3,
                    static_cast<double>(cc.loss_based_bitrate) / 1e3, static_cast<double>(cc.pacing_bitrate) / 1e3,
                    cc.queue_delay_ms, static_cast<unsigned long long>(cc.frames_dropped_by_pacer));
    return status;
}

namespace {

// A port is a whole decimal number from 1 to 65535 and nothing else.
bool parse_port(const char *text, const char *what, uint16_t &port)
{
    errno = 0;
    char *end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 1 || value > 65535) {
        std::cerr << "Invalid " << what << ": " << text << " (a port number from 1 to 65535)" << std::endl;
        return false;
    }
    port = static_cast<uint16_t>(value);
    return true;
}

// The period is 1e6 / fps whole microseconds; zero, negative, non-numeric or trailing-garbage rates have
// none.
bool parse_fps(const char *text, float &fps)
{
    char *end = nullptr;
    fps = std::strtof(text, &end);
    if (end == text || *end != '\0' || !(fps > 0.0f) || !(1000000.0f / fps < 18446744073709551615.0f)) {
        std::cerr << "Invalid frame rate: " << text << " (a positive number of frames per second)" << std::endl;
        return false;
    }
    return true;
}

// The library takes numeric addresses only; a host name would fail later with a less helpful message.
bool check_numeric_address(const char *text, const char *what)
{
    unsigned char buf[sizeof(in6_addr)];
    if (inet_pton(AF_INET, text, buf) == 1 || inet_pton(AF_INET6, text, buf) == 1)
        return true;
    std::cerr << "Invalid " << what << ": " << text << " (a numeric IPv4 or IPv6 address, not a host name)"
              << std::endl;
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 9) {
        fprintf(stderr,
                "usage: ./%s <input file> <local address> <local port> <remote address> <remote port> "
                "<fps> <format> <srtp> \n",
                PROGRAM_PATH);
        return 1;
    }
    // The library's own lines from warning up, unless QUORIX_LOG_LEVEL asks for another threshold.
    if (!std::getenv("QUORIX_LOG_LEVEL"))
        quorix::set_log_level(quorix::log_level::warning);

    std::string input_file = argv[1];
    std::string local_address = argv[2];
    std::string remote_address = argv[4];
    uint16_t local_port = 0;
    uint16_t remote_port = 0;
    float fps = 0.0f;
    if (!check_numeric_address(argv[2], "local address") || !parse_port(argv[3], "local port", local_port) ||
        !check_numeric_address(argv[4], "remote address") || !parse_port(argv[5], "remote port", remote_port) ||
        !parse_fps(argv[6], fps))
        return 1;
    // A word for a format the library could carry but this program cannot classify (h264) would run
    // the whole test and report nothing but "nan".
    stream_format format = stream_format::h265;
    if (!get_stream_format(argv[7], format)) {
        std::cerr << "lagprobe streams hevc/h265/vpcc, vvc/h266, atlas, vp9 or av1 (IVF)" << std::endl;
        return 1;
    }
    bool srtp = get_srtp_state(argv[8]);

    input_format = format;
    atlas_enabled = format == stream_format::atlas;
    vvc_headers = format == stream_format::h266;

    if (srtp && !load_srtp_master_key(srtp_key, srtp_salt))
        return 1;

    return sender(input_file, local_address, local_port, remote_address, remote_port, fps, vvc_headers, srtp,
                  atlas_enabled);
}
