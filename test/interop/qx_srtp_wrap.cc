// SPDX-License-Identifier: BSD-2-Clause
// SRTP packet by packet against libsrtp2 (through srtp_relay), for the roll-over counter and the
// receiving state: quorix's SRTP transform protects (or unprotects) RTP packets of consecutive
// sequence numbers from --start, so that a check can cross the wrap at 65535 in a few hundred
// packets, which a stream (random first sequence number) cannot be made to do.
//
//   qx_srtp_wrap --profile P --key HEX --relay PORT --start SEQ --count N
//                [--skip OFFSET:COUNT] [--new-ssrc-at OFFSET] [--listen PORT]
//
// Without --listen quorix protects and sends each packet to the relay (mode unprotect), which
// counts what libsrtp accepts. With --listen the helper sends clear packets to the relay (mode
// protect) and unprotects what comes back on PORT, one packet at a time.
// --skip: COUNT packets from OFFSET are never protected by quorix (a refused frame took their
// sequence numbers), or, with --listen, are lost before quorix. --new-ssrc-at: the sender restarts
// under a new SSRC (and new SRTP state) from OFFSET on.
// The exit status is 0 when every packet quorix unprotected came out right; the counts are printed.

#include "packet_record.hh"
#include "qx_srtp.hh"
#include "rtp.hh"
#include "srtp/srtp.hh"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct options {
    std::string profile, key;
    int relay = 0, listen = 0;
    uint32_t start = 0, count = 0;
    uint32_t skip_from = 0, skip_count = 0;
    uint32_t new_ssrc_at = UINT32_MAX;
};

[[noreturn]] void usage(const char *why)
{
    std::fprintf(stderr, "qx_srtp_wrap: %s\n", why);
    std::exit(2);
}

options parse(int argc, char **argv)
{
    options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i], v = argv[i + 1];
        auto number = [&v] { return static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10)); };
        if (a == "--profile")
            o.profile = v;
        else if (a == "--key")
            o.key = v;
        else if (a == "--relay")
            o.relay = static_cast<int>(number());
        else if (a == "--listen")
            o.listen = static_cast<int>(number());
        else if (a == "--start")
            o.start = number();
        else if (a == "--count")
            o.count = number();
        else if (a == "--new-ssrc-at")
            o.new_ssrc_at = number();
        else if (a == "--skip") {
            size_t colon = v.find(':');
            if (colon == std::string::npos)
                usage("--skip takes OFFSET:COUNT");
            o.skip_from = static_cast<uint32_t>(std::strtoul(v.substr(0, colon).c_str(), nullptr, 10));
            o.skip_count = static_cast<uint32_t>(std::strtoul(v.substr(colon + 1).c_str(), nullptr, 10));
        } else
            usage("unknown option");
    }
    if (o.profile.empty() || o.key.empty() || !o.relay || !o.count)
        usage("--profile, --key, --relay and --count are required");
    return o;
}

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// One sender's SRTP state, keyed like add_srtp_ctx does.
struct keyed_srtp {
    keyed_srtp(int flags, std::vector<uint8_t> &key, std::vector<uint8_t> &salt) : ctx(flags)
    {
        if (ctx.init(quorix::SRTP, flags, key.data(), key.data(), salt.data(), salt.data()) != RTP_OK)
            usage("SRTP set-up failed");
    }
    quorix::srtp ctx;
};

struct packet {
    uint8_t header[12];
    std::vector<uint8_t> payload;
};

packet make_packet(const options &o, uint32_t offset)
{
    uint16_t seq = static_cast<uint16_t>(o.start + offset);
    uint32_t ts = 1000 + 3000 * offset;
    uint32_t ssrc = offset >= o.new_ssrc_at ? 0x5EC0DD00u : 0x51E57A27u;
    packet p{{0x80, 96, uint8_t(seq >> 8), uint8_t(seq), uint8_t(ts >> 24), uint8_t(ts >> 16), uint8_t(ts >> 8),
              uint8_t(ts), uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc)},
             std::vector<uint8_t>(100)};
    for (size_t i = 0; i < p.payload.size(); ++i)
        p.payload[i] = static_cast<uint8_t>(offset * 31 + i);
    return p;
}

bool skipped(const options &o, uint32_t offset)
{
    return offset >= o.skip_from && offset - o.skip_from < o.skip_count;
}

int protect_and_send(const options &o, int flags, std::vector<uint8_t> &key, std::vector<uint8_t> &salt)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = loopback(o.relay);
    auto sender = std::make_unique<keyed_srtp>(flags, key, salt);
    uint32_t sent = 0;
    for (uint32_t offset = 0; offset < o.count; ++offset) {
        if (offset == o.new_ssrc_at)
            sender = std::make_unique<keyed_srtp>(flags, key, salt);
        if (skipped(o, offset))
            continue;
        packet p = make_packet(o, offset);
        uint8_t tag[10] = {};
        quorix::buf_vec buffers{{sizeof(p.header), p.header}, {p.payload.size(), p.payload.data()}};
        if (flags & RCE_SRTP_AUTHENTICATE_RTP)
            buffers.emplace_back(sizeof(tag), tag);
        if (quorix::srtp::send_packet_handler(&sender->ctx, buffers) != RTP_OK)
            usage("protection failed");
        std::vector<uint8_t> dgram;
        for (auto &b : buffers)
            dgram.insert(dgram.end(), b.second, b.second + b.first);
        sendto(fd, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
        ++sent;
        // Paced so that the relay's socket never overflows.
        if (sent % 32 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    close(fd);
    std::printf("qx_srtp_wrap: protected and sent %u packets\n", sent);
    return 0;
}

int receive_and_unprotect(const options &o, int flags, std::vector<uint8_t> &key, std::vector<uint8_t> &salt)
{
    int out = socket(AF_INET, SOCK_DGRAM, 0), in = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = loopback(o.relay), here = loopback(o.listen);
    if (bind(in, reinterpret_cast<sockaddr *>(&here), sizeof(here)) != 0)
        usage("cannot bind --listen");
    keyed_srtp receiver(flags, key, salt);
    quorix::rtp parser{RTP_FORMAT_GENERIC, std::make_shared<std::atomic<uint32_t>>(1), false};
    quorix::packet_record record;
    uint32_t expected = 0, delivered = 0, wrong = 0, missing = 0;
    std::vector<uint8_t> buf(2048);
    for (uint32_t offset = 0; offset < o.count; ++offset) {
        packet p = make_packet(o, offset);
        std::vector<uint8_t> clear(p.header, p.header + sizeof(p.header));
        clear.insert(clear.end(), p.payload.begin(), p.payload.end());
        sendto(out, clear.data(), clear.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
        pollfd pfd{in, POLLIN, 0};
        if (poll(&pfd, 1, 2000) <= 0) {
            ++missing;
            continue;
        }
        ssize_t n = recv(in, buf.data(), buf.size(), 0);
        if (n <= 0 || skipped(o, offset))
            continue;
        ++expected;
        quorix::frame::rtp_frame *frame = nullptr;
        record.clear();
        rtp_error_t ret = parser.packet_handler(&record, flags, buf.data(), static_cast<size_t>(n), &frame);
        if (ret == RTP_PKT_MODIFIED)
            ret = quorix::srtp::recv_packet_handler(&receiver.ctx, flags, buf.data(), static_cast<size_t>(n), &frame);
        if (ret < 0)
            continue;
        if (std::vector<uint8_t>(frame->payload, frame->payload + frame->payload_len) == p.payload)
            ++delivered;
        else
            ++wrong;
    }
    close(out);
    close(in);
    std::printf("qx_srtp_wrap: delivered %u of %u, %u wrong, %u never came back from the relay\n", delivered, expected,
                wrong, missing);
    return delivered == expected && missing == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    options o = parse(argc, argv);
    int flags = qx_interop::srtp_flags(o.profile);
    std::vector<uint8_t> key, salt;
    if (flags < 0 || !qx_interop::split_key(o.key, flags, key, salt))
        usage("unknown --profile or --key of the wrong length");
    return o.listen ? receive_and_unprotect(o, flags, key, salt) : protect_and_send(o, flags, key, salt);
}
