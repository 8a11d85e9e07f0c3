// lagprobe: sends a coded video file (or the atlas data of a V3C file) at a fixed rate to a peer that
// echoes every frame back, and reports the round-trip latency per picture class.

#include "quorix/v3c_util.hh"
#include "util/util.hh"

#include <quorix/context.hh>
#include <quorix/frame.hh>
#include <quorix/log.hh>
#include <quorix/media_stream.hh>
#include <quorix/session.hh>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// Written only by the hook (library reception thread); read after the stream is destroyed.
size_t total = 0;
size_t total_intra = 0;
size_t total_inter = 0;
size_t nintras = 0;
size_t ninters = 0;
size_t frames = 0;
size_t n_non_vcl = 0;
int total_frames_received = 0;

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

// Creates the session and stream. False when either could not be created or SRTP keys were refused;
// whatever was created is left in *session / *mStream for cleanup_quorix.
bool intialize_quorix(context &rtp_ctx, session **session, media_stream **mStream, std::string remote_address,
                      std::string local_address, uint16_t local_port, uint16_t remote_port, bool srtp, bool vvc,
                      bool optimize_latency, bool atlas)
{
    int flags = optimize_latency ? RCE_NO_FLAGS : RCE_PACE_FRAGMENT_SENDING;
    if (srtp)
        flags |= RCE_SRTP | RCE_SRTP_KMNGMNT_USER;

    rtp_format_t fmt = atlas ? RTP_FORMAT_ATLAS : (vvc ? RTP_FORMAT_H266 : RTP_FORMAT_H265);

    *mStream = nullptr;
    *session = rtp_ctx.create_session(remote_address, local_address);
    if (!*session) {
        std::cerr << "Failed to create a session toward " << remote_address << " from " << local_address << std::endl;
        return false;
    }

    *mStream = (*session)->create_stream(local_port, remote_port, fmt, flags);
    if (!*mStream) {
        std::cerr << "Failed to create the media stream " << local_address << ":" << local_port << " -> "
                  << remote_address << ":" << remote_port << std::endl;
        return false;
    }

    if (srtp) {
        if (srtp_key.size() != SRTP_MASTER_KEY_SIZE || srtp_salt.size() != SRTP_MASTER_SALT_SIZE) {
            std::cerr << "SRTP master key and salt are not loaded" << std::endl;
            return false;
        }
        if ((*mStream)->add_srtp_ctx(srtp_key.data(), srtp_salt.data()) != RTP_OK) {
            std::cerr << "Failed to install the SRTP master key on the media stream" << std::endl;
            return false;
        }
    }

    (*mStream)->configure_ctx(RCC_UDP_RCV_BUF_SIZE, 40000000);
    (*mStream)->configure_ctx(RCC_RING_BUFFER_SIZE, 40000000);
    (*mStream)->configure_ctx(RCC_UDP_SND_BUF_SIZE, 40000000);
    (*mStream)->configure_ctx(RCC_PKT_MAX_DELAY, 1000);
    (*mStream)->configure_ctx(RCC_POLL_TIMEOUT, 1000);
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

    int64_t sent = frame_send_time.load();
    int64_t elapsed_ns = now_ns() - sent;
    size_t latency = elapsed_ns > 0 ? static_cast<size_t>(elapsed_ns / 1000 / 1000) : 0;

    switch (classify_picture(frame->payload, frame->payload_len, vvc_headers, atlas_enabled)) {
    case picture_class::inter:
        total += latency;
        total_inter += latency;
        ++ninters;
        ++frames;
        break;
    case picture_class::intra:
        total += latency;
        total_intra += latency;
        ++nintras;
        ++frames;
        break;
    case picture_class::non_vcl:
        ++n_non_vcl;
        break;
    case picture_class::none:
        break;
    }

    ++total_frames_received;
    quorix::frame::dealloc_frame(frame);
}

namespace {

// Sleeps until the k-th absolute mark after start; a late push is followed by pushes without sleep
// until the schedule is met again.
void pace(std::chrono::system_clock::time_point start, uint64_t k, uint64_t period)
{
    uint64_t runtime = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - start).count() / 1000);
    if (runtime < k * period)
        std::this_thread::sleep_for(std::chrono::microseconds(k * period - runtime));
}

// The chunk sizes must tile a prefix of the input and the size file must hold whole entries.
bool check_chunks(const std::string &chunk_file, const std::vector<uint64_t> &chunk_sizes, size_t len)
{
    struct stat st;
    if (stat(chunk_file.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) % 8 != 0) {
        std::cerr << "Chunk-size file " << chunk_file << " is truncated: " << st.st_size % 8
                  << " bytes after the last whole size" << std::endl;
        return false;
    }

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
    if (stream->install_receive_hook(nullptr, hook_sender) != RTP_OK) {
        std::cerr << "Failed to install the receive hook" << std::endl;
        cleanup_quorix(rtp_ctx, sess, stream);
        return 1;
    }

    size_t len = 0;
    char *mem = get_mem(input_file, len);
    v3c_file_map map;
    std::vector<uint64_t> chunk_sizes;

    // Early failures still tear the stream down: its reception threads must not outlive main.
    if (atlas) {
        if (!mem) {
            cleanup_quorix(rtp_ctx, sess, stream);
            return 1;
        }
        if (!mmap_v3c_file(mem, len, map)) {
            std::cerr << "Cannot send " << input_file << ": it is not a valid V3C sample stream" << std::endl;
            cleanup_quorix(rtp_ctx, sess, stream);
            return 1;
        }
        std::cout << "Starting latency send test with Atlas data" << std::endl;
    } else {
        std::string chunk_file = get_chunk_filename(input_file);
        get_chunk_sizes(chunk_file, chunk_sizes);
        if (chunk_sizes.empty()) {
            std::cerr << "No frame sizes read from " << chunk_file << std::endl;
            cleanup_quorix(rtp_ctx, sess, stream);
            return 1;
        }
        std::cout << "Starting latency send test with " << chunk_sizes.size() << " chunks" << std::endl;
        if (!mem || !check_chunks(chunk_file, chunk_sizes, len)) {
            cleanup_quorix(rtp_ctx, sess, stream);
            return 1;
        }
    }

    uint64_t period = static_cast<uint64_t>(1000000.0f / fps);

    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    auto start = std::chrono::system_clock::now();
    uint64_t k = 0;

    if (atlas) {
        for (const auto &unit : map.ad_units) {
            for (const auto &nal : unit.nal_infos) {
                if (nal.size == 0)
                    continue;
                uint8_t type = (static_cast<uint8_t>(mem[nal.location]) >> 1) & 0x3F;
                if (type >= 30)
                    continue;

                frame_send_time = now_ns();
                if (stream->push_frame(reinterpret_cast<uint8_t *>(mem + nal.location), nal.size, RTP_NO_H26X_SCL) !=
                    RTP_OK) {
                    std::cerr << "push_frame() failed!" << std::endl;
                    cleanup_quorix(rtp_ctx, sess, stream);
                    return 1;
                }
                pace(start, ++k, period);
            }
        }
    } else {
        uint64_t offset = 0;
        for (uint64_t size : chunk_sizes) {
            frame_send_time = now_ns();
            if (stream->push_frame(reinterpret_cast<uint8_t *>(mem + offset), size, RTP_NO_FLAGS) != RTP_OK) {
                std::cerr << "push_frame() failed!" << std::endl;
                cleanup_quorix(rtp_ctx, sess, stream);
                return 1;
            }
            offset += size;
            pace(start, ++k, period);
        }
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    cleanup_quorix(rtp_ctx, sess, stream);

    float intra = average_ms(total_intra, nintras);
    float inter = average_ms(total_inter, ninters);
    float avg = average_ms(total, frames);

    std::cout << "total intra time " << total_intra << ", total inter time " << total_inter << std::endl;
    std::cout << "intras: " << nintras << ", inters: " << ninters << ", non-vcl: " << n_non_vcl << std::endl;
    fprintf(stderr, "%zu: intra %lf, inter %lf, avg %lf\n", frames, static_cast<double>(intra),
            static_cast<double>(inter), static_cast<double>(avg));
    write_latency_results_to_file(RESULTS_FILE, frames, intra, inter, avg);
    std::cout << "Ending latency send test with " << total_frames_received << " frames received" << std::endl;
    return 0;
}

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
    uint16_t local_port = static_cast<uint16_t>(atoi(argv[3]));
    std::string remote_address = argv[4];
    uint16_t remote_port = static_cast<uint16_t>(atoi(argv[5]));
    float fps = static_cast<float>(atof(argv[6]));
    std::string format = argv[7];
    bool srtp = get_srtp_state(argv[8]);

    // The period is 1e6 / fps whole microseconds; zero, negative or non-numeric rates have none.
    if (!(fps > 0.0f) || !(1000000.0f / fps < 18446744073709551615.0f)) {
        std::cerr << "Invalid frame rate: " << argv[6] << " (a positive number of frames per second)" << std::endl;
        return 1;
    }

    atlas_enabled = get_atlas_state(format);
    vvc_headers = get_vvc_state(format);

    if (srtp && !load_srtp_master_key(srtp_key, srtp_salt))
        return 1;

    return sender(input_file, local_address, local_port, remote_address, remote_port, fps, vvc_headers, srtp,
                  atlas_enabled);
}
