// SPDX-License-Identifier: BSD-2-Clause
// Two of these programs, one on each side, agree on SRTP keys with ZRTP and exchange H.265
// frames: first on a stream that runs the Diffie-Hellman exchange, then on a second stream
// keyed in multistream mode from the first one's result.
//
// Usage: quorix_zrtp_peer <remote address> <local port> <remote port> [frames]
//   side A: quorix_zrtp_peer 127.0.0.1 9000 9100
//   side B: quorix_zrtp_peer 127.0.0.1 9100 9000
// The second stream uses the ports + 2. Exits 0 when every frame of the peer arrived on both.
//
// Without a short authentication string compared by the two users, ZRTP does not stop an
// attacker on the path from running one exchange with each side and reading the media.
#include <quorix/quorix.hh>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int ZRTP_STREAM = RCE_SRTP | RCE_SRTP_KMNGMNT_ZRTP | RCE_NO_H26X_PREPEND_SC;

// An H.265 slice NAL unit whose body names the frame, so the receiver can check what arrived.
std::vector<uint8_t> make_frame(int index)
{
    std::vector<uint8_t> nal = {0x26, 0x01};
    char text[64];
    int len = std::snprintf(text, sizeof(text), "quorix-zrtp-example frame %d ", index);
    for (int i = 0; i < 40; ++i)
        nal.insert(nal.end(), text, text + len);
    return nal;
}

struct receiver {
    std::atomic<int> frames{0};
    std::atomic<int> corrupt{0};
    int expected = 0;
};

void count_frame(void *arg, quorix::frame::rtp_frame *frame)
{
    auto *r = static_cast<receiver *>(arg);
    std::vector<uint8_t> want = make_frame(r->frames.load());
    bool same = frame->payload_len == want.size() && std::memcmp(frame->payload, want.data(), want.size()) == 0;
    (same ? r->frames : r->corrupt)++;
    quorix::frame::dealloc_frame(frame);
}

bool send_frames(quorix::media_stream *stream, int count)
{
    for (int i = 0; i < count; ++i) {
        std::vector<uint8_t> nal = make_frame(i);
        if (stream->push_frame(nal.data(), nal.size(), RTP_NO_H26X_SCL) != RTP_OK)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
    return true;
}

bool wait_for(const receiver &r, std::chrono::seconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (r.frames.load() < r.expected && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return r.frames.load() == r.expected && r.corrupt.load() == 0;
}

} // namespace

int main(int argc, char **argv)
{
    // The library's own lines from warning up, unless QUORIX_LOG_LEVEL asks for another threshold.
    if (!std::getenv("QUORIX_LOG_LEVEL"))
        quorix::set_log_level(quorix::log_level::warning);
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <remote address> <local port> <remote port> [frames]\n", argv[0]);
        return 2;
    }
    const std::string remote = argv[1];
    const auto local_port = static_cast<uint16_t>(std::atoi(argv[2]));
    const auto remote_port = static_cast<uint16_t>(std::atoi(argv[3]));
    const int frames = argc > 4 ? std::atoi(argv[4]) : 30;

    quorix::context ctx;
    quorix::session *session = ctx.create_session(remote);
    if (!session)
        return 1;

    // Each create_stream blocks until the exchange with the peer's matching stream is done.
    quorix::media_stream *first =
        session->create_stream(local_port, remote_port, RTP_FORMAT_H265, ZRTP_STREAM | RCE_ZRTP_DIFFIE_HELLMAN_MODE);
    quorix::media_stream *second =
        first ? session->create_stream(static_cast<uint16_t>(local_port + 2), static_cast<uint16_t>(remote_port + 2),
                                       RTP_FORMAT_H265, ZRTP_STREAM | RCE_ZRTP_MULTISTREAM_MODE)
              : nullptr;
    if (!first || !second) {
        std::fprintf(stderr, "ZRTP key agreement failed\n");
        ctx.destroy_session(session);
        return 1;
    }

    receiver on_first, on_second;
    on_first.expected = on_second.expected = frames;
    first->install_receive_hook(&on_first, count_frame);
    second->install_receive_hook(&on_second, count_frame);

    // The peer installs its media handlers right after its own exchange ends; give it a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    bool sent = send_frames(first, frames) && send_frames(second, frames);
    bool received = wait_for(on_first, std::chrono::seconds(5)) && wait_for(on_second, std::chrono::seconds(5));
    std::printf("sent %s; received %d/%d on the Diffie-Hellman stream, %d/%d on the multistream stream\n",
                sent ? "all" : "not all", on_first.frames.load(), frames, on_second.frames.load(), frames);

    ctx.destroy_session(session);
    return sent && received ? 0 : 1;
}
