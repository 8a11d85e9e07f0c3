// SPDX-License-Identifier: BSD-2-Clause
// tshark, an independent dissector, reads the header extension blocks we write: RTP packets with the
// one-byte form (built-ins, padding) and the two-byte form (an ID above 14, an empty element), each
// in a UDP datagram on loopback in a pcap, decode with our element IDs and lengths and no malformed
// packet. Skipped where tshark is absent.

#include "byte_order.hh"
#include "rtp_extensions.hh"

#include "pcap_file.hh"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using namespace quorix;
using namespace quorix::hdrext;

namespace {

// Writes RTP packets with header extension blocks, wraps them as loopback UDP datagrams in a
// temporary pcap file, and compares the text tshark prints with what the packets should hold. The
// first test builds packets straight from the extension writer and derives the expected elements
// by reading them back with the library's own reader. The second takes packets that a real stream
// sent to a local socket. This port ties the steps together: it is the destination in each
// datagram, the port the socket binds, and the one tshark is told to decode as RTP.
constexpr uint16_t RTP_PORT = 5004;

std::vector<uint8_t> datagram(const std::vector<uint8_t> &payload)
{
    return pcap_file::udp_datagram(RTP_PORT, payload.data(), payload.size());
}

using pcap_file::run;
using pcap_file::write_pcap;

// The rest of the line after each occurrence of label in text.
std::vector<std::string> after(const std::string &text, const std::string &label)
{
    std::vector<std::string> out;
    // The search resumes behind the label just found, so matches don't overlap. On a last line
    // without a newline, substr clamps the huge length to the end of the text.
    for (size_t at = text.find(label); at != std::string::npos; at = text.find(label, at + label.size())) {
        const size_t begin = at + label.size();
        out.push_back(text.substr(begin, text.find('\n', begin) - begin));
    }
    return out;
}

std::string hex_of(const uint8_t *data, size_t len)
{
    std::string out;
    // Two digits and the terminator that snprintf writes for each byte.
    char b[3];
    for (size_t i = 0; i < len; ++i) {
        std::snprintf(b, sizeof(b), "%02x", data[i]);
        out += b;
    }
    return out;
}

// An RTP packet with the X bit and the block the writer makes for these values, then a payload.
std::vector<uint8_t> rtp_packet(const ext_registry &reg, const ext_packet_values &v, uint16_t seq)
{
    // Twelve bytes of fixed RTP header, then 300 bytes of room for the block; the resize below
    // cuts the unused part once the writer has told its length.
    std::vector<uint8_t> p(12 + 300, 0);
    p[0] = 0x90; // V=2, X=1
    p[1] = 96;
    write_u16_be(p.data() + 2, seq);
    write_u32_be(p.data() + 4, 90000u * seq);
    write_u32_be(p.data() + 8, 0x5eed1234);
    size_t written = 0;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
    // function returns the packet.
    EXPECT_EQ(ext_writer(reg).write(v, p.data() + 12, p.size() - 12, &written), RTP_OK);
    p.resize(12 + written);
    // A payload directly behind the block: a wrong block length would shift the boundary tshark
    // finds between the two.
    for (uint8_t b : {0xde, 0xad, 0xbe, 0xef})
        p.push_back(b);
    return p;
}

} // namespace

TEST(HdrextTshark, DecodesBothFormsWithoutComplaint)
{
    if (std::system("command -v tshark >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tshark is not installed";

    ext_registry one;
    ASSERT_EQ(one.add_builtin(3, ext_form::one_byte, URI_TRANSPORT_WIDE_CC), RTP_OK);
    ASSERT_EQ(one.add_builtin(2, ext_form::one_byte, URI_ABS_SEND_TIME), RTP_OK);
    ASSERT_EQ(one.add_builtin(1, ext_form::one_byte, URI_NTP_64), RTP_OK);
    // Both application elements need the two-byte form: ID 20 lies above the one-byte limit of 14,
    // and an element of length 0 can't be expressed there.
    ext_registry two;
    ASSERT_EQ(two.add_builtin(3, ext_form::one_byte, URI_TRANSPORT_WIDE_CC), RTP_OK);
    ASSERT_EQ(two.add_app(20, ext_form::two_byte, "urn:x:twenty", 5, ext_kind::app_per_packet), RTP_OK);
    ASSERT_EQ(two.add_app(4, ext_form::two_byte, "urn:x:flag", 0, ext_kind::app_per_frame), RTP_OK);
    ASSERT_EQ(two.set_appbits(5), RTP_OK);

    const uint8_t twenty[5] = {1, 2, 3, 4, 5};
    const ext_app_bytes app[] = {{20, twenty, 5}, {4, nullptr, 0}};
    std::vector<std::vector<uint8_t>> datagrams;
    // What tshark should name, element by element: ID and data as hex.
    std::vector<std::string> ids, data;
    // Appends what one packet carries to ids and data. It walks the registry's entries, so their
    // order must be the order of the elements on the wire for the later comparisons to hold. An
    // ASSERT failing in here leaves the lambda, not the test.
    const auto expect_elements = [&](const std::vector<uint8_t> &packet, const ext_registry &reg) {
        ext_received got;
        ASSERT_EQ(ext_reader(reg).read(packet.data() + 12, packet.size() - 12, got), RTP_OK);
        for (const ext_entry &e : reg.entries()) {
            // Room for the 16 hex digits of a 64-bit value and a terminator. An empty string means
            // that the entry is no built-in, or one absent from this packet.
            char value[17] = "";
            if (e.kind == ext_kind::transport_wide_seq && got.has_transport_seq)
                std::snprintf(value, sizeof(value), "%04x", got.transport_seq);
            else if (e.kind == ext_kind::abs_send_time && got.has_abs_send_time)
                std::snprintf(value, sizeof(value), "%06x", got.abs_send_time);
            else if (e.kind == ext_kind::ntp_64 && got.has_ntp_64)
                std::snprintf(value, sizeof(value), "%016llx", static_cast<unsigned long long>(got.ntp_64));
            // Presence is kept apart from the value: the empty element adds an ID but no data, so
            // ids can grow longer than data.
            bool present = value[0] != 0;
            for (const ext_element &a : got.app) {
                if (a.id == e.id) {
                    present = true;
                    if (a.len)
                        data.push_back(hex_of(a.data, a.len));
                }
            }
            if (value[0])
                data.push_back(value);
            if (present)
                ids.push_back(std::to_string(e.id));
        }
    };
    for (uint16_t seq = 0; seq < 4; ++seq) {
        ext_packet_values v;
        // Packets 0 and 2 open a frame, 1 and 3 continue one. With the first registry they carry
        // 3, 2, 3 and 2 elements, which gives the 10 expected below; the second also gives 10, as
        // its flag is sent per frame.
        v.first_in_frame = seq % 2 == 0;
        // Runs 65534, 65535, 0, 1, so the wrap of the 16-bit counter is covered.
        v.transport_seq = static_cast<uint16_t>(65534 + seq);
        // NTP fixed point with 32 fraction bits: 1.5 seconds, plus 2^28 / 2^32 = 1/16 second per
        // packet.
        v.send_time_ntp = 0x0000000180000000ull + (static_cast<uint64_t>(seq) << 28);
        v.sampling_ntp = 0xE123456789ABCDEFull;
        const std::vector<uint8_t> p1 = rtp_packet(one, v, seq);
        // Must be called in the order in which the datagrams are stored, since tshark's output is
        // compared as one flat list over all packets.
        expect_elements(p1, one);
        datagrams.push_back(datagram(p1));
        // Set after the first packet is built, because the first registry knows no application
        // IDs. Each pass starts with fresh values.
        v.app = app;
        v.app_count = 2;
        const std::vector<uint8_t> p2 = rtp_packet(two, v, static_cast<uint16_t>(100 + seq));
        expect_elements(p2, two);
        datagrams.push_back(datagram(p2));
    }

    // The process id keeps test processes running at the same time from sharing a file.
    const std::string pcap = "/tmp/quorix-hdrext-" + std::to_string(::getpid()) + ".pcap";
    write_pcap(pcap, datagrams);
    // Without the -d mapping tshark need not treat this port as RTP. Joining stderr to the output
    // lets a failed assertion show tshark's own errors.
    const std::string text = run("tshark -r " + pcap + " -d udp.port==" + std::to_string(RTP_PORT) + ",rtp -V 2>&1");
    std::remove(pcap.c_str());

    EXPECT_EQ(text.find("Malformed"), std::string::npos) << text.substr(0, 4000);
    EXPECT_EQ(text.find("Expert Info (Error"), std::string::npos) << text.substr(0, 4000);
    EXPECT_EQ(after(text, "Real-Time Transport Protocol").size(), datagrams.size()) << text.substr(0, 4000);
    EXPECT_EQ(after(text, "(One-Byte Header)").size(), 10u);
    EXPECT_EQ(after(text, "(Two-Byte Header)").size(), 10u);
    // Counted per element, not per packet: 10 matches the two-byte elements, although there are 4
    // such packets.
    EXPECT_EQ(after(text, "Application Bits: 5").size(), 10u);
    EXPECT_EQ(after(text, "Identifier: "), ids);
    EXPECT_EQ(after(text, "Extension Data: "), data);
    std::printf("tshark decoded %zu packets with %zu elements\n", datagrams.size(), ids.size());
}

#include <quorix/quorix.hh>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace {

// What a loopback UDP port receives until it is quiet for 300 ms.
std::vector<std::vector<uint8_t>> capture(int fd)
{
    std::vector<std::vector<uint8_t>> out;
    pollfd p{fd, POLLIN, 0};
    // The 300 ms start anew after each datagram, so this bounds the silence and not the total
    // time.
    while (::poll(&p, 1, 300) > 0) {
        std::vector<uint8_t> buf(65536);
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0)
            break;
        buf.resize(static_cast<size_t>(n));
        out.push_back(std::move(buf));
    }
    return out;
}

} // namespace

// A stream with every built-in and an application element registered sends a fragmented H.265
// frame; tshark reads every packet of it, block included, without complaint.
TEST(HdrextTshark, DecodesAStreamWithExtensions)
{
    if (std::system("command -v tshark >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tshark is not installed";
    // The receiver is bound before the stream sends, so that the packets queue in its socket until
    // capture() reads them.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(RTP_PORT);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);

    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    quorix::media_stream *tx = s->create_stream(RTP_PORT + 2, RTP_PORT, RTP_FORMAT_H265, RCE_SEND_ONLY);
    ASSERT_NE(tx, nullptr);
    ASSERT_EQ(tx->register_extension(1, std::string(URI_TRANSPORT_WIDE_CC)), RTP_OK);
    ASSERT_EQ(tx->register_extension(2, std::string(URI_ABS_SEND_TIME)), RTP_OK);
    ASSERT_EQ(tx->register_extension(3, std::string(URI_NTP_64)), RTP_OK);
    ASSERT_EQ(tx->register_extension(4, "urn:x:frame", 4, quorix::extension_placement::first_packet), RTP_OK);
    // Too large for one packet on purpose. The buffer starts directly with the two-byte NAL unit
    // header, without a start code, and is pushed with RTP_NO_H26X_SCL.
    std::vector<uint8_t> frame(6000, 0x5a);
    frame[0] = 0x26;
    frame[1] = 0x01;
    const uint8_t tag[4] = {1, 2, 3, 4};
    const quorix::extension_bytes app{4, tag, 4};
    quorix::push_options options;
    options.has_ts = options.has_ntp = true;
    options.ts = 90000;
    options.ntp = 0xE123456789ABCDEFull;
    // The options hold a pointer to app, which in turn points to tag, so both must outlive the
    // push.
    options.extensions = &app;
    options.extension_count = 1;
    ASSERT_EQ(tx->push_frame(frame.data(), frame.size(), options, RTP_NO_H26X_SCL), RTP_OK);
    const std::vector<std::vector<uint8_t>> packets = capture(fd);
    ctx.destroy_session(s);
    ::close(fd);
    // With a single packet the later packets' element count would go unchecked.
    ASSERT_GT(packets.size(), 1u);

    std::vector<std::vector<uint8_t>> datagrams;
    // recv gives the UDP payload alone; the IP and UDP headers are put back for the pcap.
    for (const auto &p : packets)
        datagrams.push_back(datagram(p));
    const std::string pcap = "/tmp/quorix-hdrext-stream-" + std::to_string(::getpid()) + ".pcap";
    write_pcap(pcap, datagrams);
    const std::string text = run("tshark -r " + pcap + " -d udp.port==" + std::to_string(RTP_PORT) + ",rtp -V 2>&1");
    std::remove(pcap.c_str());

    EXPECT_EQ(text.find("Malformed"), std::string::npos) << text.substr(0, 4000);
    EXPECT_EQ(text.find("Expert Info (Error"), std::string::npos) << text.substr(0, 4000);
    EXPECT_EQ(after(text, "Real-Time Transport Protocol").size(), packets.size());
    // Four elements on the first packet, two on each later one.
    EXPECT_EQ(after(text, "(One-Byte Header)").size(), 4 + 2 * (packets.size() - 1)) << text.substr(0, 6000);
}
