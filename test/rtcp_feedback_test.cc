// SPDX-License-Identifier: BSD-2-Clause
// RTCP feedback of an instance with RCE_NACK: what received NACK, PLI and FIR packets reach (sink,
// feedback hook, key-picture hook), what is refused and counted, and the compounds that carry our
// own feedback, early or with the next report, under a clock the test moves.

#include "rtcp.hh"

#include "rtcp_fb_packets.hh"
#include "rtcp_packets.hh"
#include "rtcp_test_access.hh"
#include "socket.hh"
#include "srtp/srtcp.hh"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using namespace quorix;
using namespace quorix::rtcp_test;
using quorix::rtcp_test_access;

namespace {

// Feeds hand-built RTCP datagrams to an instance and checks what its sink, hooks and counters saw,
// then makes it send and takes apart what arrives at a UDP peer. The fixture's make() gives its
// instances the same socket, sink, hook object and clock. Time stands still until a test adds to
// now_ms_, so intervals can be tested to the millisecond. Sending tests empty the peer with sent()
// between steps, otherwise datagrams of an earlier step would be counted in a later one.
constexpr uint32_t OWN = 0xa1a2a3a4;
constexpr uint32_t REMOTE = 0xb1b2b3b4;

// A receiver report without blocks: 4 bytes of header and the SSRC, 8 in all.
bytes rr(uint32_t ssrc)
{
    bytes b = header(0, 201, 8);
    put32(b, ssrc);
    return b;
}

// The smallest chunk with a CNAME: header 4, SSRC 4, then type 1, length 1, one character and the
// zero that ends the items, which makes 12 bytes and needs no further padding.
bytes sdes(uint32_t ssrc)
{
    bytes b = header(1, 202, 12);
    put32(b, ssrc);
    b.insert(b.end(), {1, 1, 'x', 0});
    return b;
}

// The length field is worked out from the FCI as given and nothing is checked, so tests can build
// packets whose size is consistent but whose content is wrong for their format.
bytes fb(uint8_t fmt, uint8_t type, uint32_t sender, uint32_t media, const bytes &fci)
{
    bytes b = header(fmt, type, 12 + fci.size());
    put32(b, sender);
    put32(b, media);
    b.insert(b.end(), fci.begin(), fci.end());
    return b;
}

// The pairs are PID and BLP, written high byte first as on the wire.
bytes nack(uint32_t media, std::vector<std::pair<uint16_t, uint16_t>> fcis, uint32_t sender = REMOTE)
{
    bytes fci;
    for (const auto &f : fcis)
        fci.insert(fci.end(), {static_cast<uint8_t>(f.first >> 8), static_cast<uint8_t>(f.first),
                               static_cast<uint8_t>(f.second >> 8), static_cast<uint8_t>(f.second)});
    return fb(1, 205, sender, media, fci);
}

bytes pli(uint32_t media, uint32_t sender = REMOTE)
{
    return fb(1, 206, sender, media, {});
}

// An entry takes 8 bytes: the SSRC asked, the request's sequence number and three reserved zeros.
// The media source field stays 0, because the entries name the sources.
bytes fir(std::vector<std::pair<uint32_t, uint8_t>> entries, uint32_t sender = REMOTE)
{
    bytes fci;
    for (const auto &e : entries) {
        put32(fci, e.first);
        fci.insert(fci.end(), {e.second, 0, 0, 0});
    }
    return fb(4, 206, sender, 0, fci);
}

// Report and SDES come first, as in a regular compound, so the walk has to pass 8 + 12 = 20 valid
// bytes before it meets the feedback.
bytes compound(const bytes &feedback)
{
    return cat({rr(REMOTE), sdes(REMOTE), feedback});
}

// The packets of a compound we sent: type, FMT/count, offset and size.
struct packet_view {
    uint8_t type;
    uint8_t fmt;
    size_t offset;
    size_t size;
};

// Follows the length fields from packet to packet. A view holds offsets and not bytes, so it has
// to be used together with the datagram it came from.
std::vector<packet_view> packets_of(const bytes &datagram)
{
    std::vector<packet_view> out;
    size_t off = 0;
    while (off + 4 <= datagram.size()) {
        // The field counts 32-bit words less one: 4 stands for (4 + 1) * 4 = 20 bytes. Even a
        // field of 0 moves on by 4, so the loop ends on any input.
        size_t size = (static_cast<size_t>((datagram[off + 2] << 8) | datagram[off + 3]) + 1) * 4;
        out.push_back({datagram[off + 1], static_cast<uint8_t>(datagram[off] & 0x1f), off, size});
        off += size;
    }
    // Fails both when the last packet claims more than the datagram holds and when stray bytes
    // follow it.
    EXPECT_EQ(off, datagram.size());
    return out;
}

// Records what the instance reports, in order of arrival. The sequence numbers are copied out of
// the pointer, so a test can read them after the callback has returned.
struct recording_sink : feedback_sink {
    struct nack_call {
        uint32_t sender, media;
        std::vector<uint16_t> seqs;
    };
    std::vector<nack_call> nacks;
    std::vector<bool> key_requests; // full_intra of each

    void on_nack(uint32_t sender, uint32_t media, const uint16_t *seqs, size_t count) override
    {
        nacks.push_back({sender, media, std::vector<uint16_t>(seqs, seqs + count)});
    }
    // Sender and media are checked here, so a test that uses this sink may raise key requests only
    // from REMOTE to OWN. For a FIR the media value must be the SSRC of the entry, since the
    // packet's own media field is 0.
    void on_key_picture_request(uint32_t sender, uint32_t media, bool full_intra) override
    {
        EXPECT_EQ(sender, REMOTE);
        EXPECT_EQ(media, OWN);
        key_requests.push_back(full_intra);
    }
};

// The hook is a plain function pointer with a user argument. The argument must be the address of a
// key_hook_calls that lives as long as the hook can fire.
struct key_hook_calls {
    std::vector<std::pair<uint32_t, bool>> calls;
    static void hook(void *arg, uint32_t ssrc, bool full_intra)
    {
        static_cast<key_hook_calls *>(arg)->calls.emplace_back(ssrc, full_intra);
    }
};

// Holds one ready instance with RCE_NACK in r_ and the objects it reports to. Tests that need
// other flags or fresh counters get a further instance from make().
class RtcpFeedback : public testing::Test {
protected:
    static constexpr uint16_t PEER_PORT = 29600;

    void SetUp() override
    {
        // The peer is bound before anything is sent, so no datagram goes out before there is a
        // socket to receive it.
        peer_.reset(new udp_peer(PEER_PORT));
        ASSERT_TRUE(peer_->bound());
        sock_ = std::make_shared<quorix::socket>(RCE_NO_FLAGS);
        ASSERT_EQ(sock_->init(AF_INET, SOCK_DGRAM, 0), RTP_OK);
        r_ = make(RCE_RTCP | RCE_NACK);
    }

    void TearDown() override
    {
        // Members are destroyed in reverse order, so sink_ goes before r_; the instance must let
        // go of it first. r_ is null if an ASSERT in SetUp stopped before make(), and TearDown
        // runs even then.
        if (r_)
            r_->set_feedback_sink(nullptr);
    }

    // The instance comes back not marked running; tests of early sending do that themselves. The
    // clock captures the fixture, so the instance must not ask for the time once the fixture is
    // gone.
    std::shared_ptr<rtcp_impl> make(int flags)
    {
        auto r = make_rtcp(OWN, REMOTE, "me@host", flags);
        r->set_socket(sock_);
        rtcp_test_access::set_destination(*r, PEER_PORT);
        r->set_session_bandwidth(3000); // reduced minimum 120 ms
        r->set_feedback_clock([this] { return now_ms_; });
        r->set_feedback_sink(&sink_);
        r->install_key_picture_request_hook(&keys_, key_hook_calls::hook);
        return r;
    }

    // Without a second argument the datagram goes to r_. The result leaves the lambda through ret,
    // while captured() takes the log output.
    rtp_error_t receive(const bytes &datagram, rtcp_impl *r = nullptr)
    {
        rtp_error_t ret = RTP_OK;
        captured([&] { ret = deliver(r ? *r : *r_, datagram); });
        return ret;
    }

    // Hands over what has arrived since the last call, so a second call in a row shows whether
    // anything new was sent.
    std::vector<bytes> sent() { return peer_->drain(); }

    std::unique_ptr<udp_peer> peer_;
    std::shared_ptr<quorix::socket> sock_;
    std::shared_ptr<rtcp_impl> r_;
    recording_sink sink_;
    key_hook_calls keys_;
    uint64_t now_ms_ = 1000;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Reception

TEST_F(RtcpFeedback, NackAboutUsReachesTheSinkExpandedAndTheHookAsItems)
{
    std::vector<std::unique_ptr<frame::rtcp_fb_packet>> hooked;
    // The hook receives the parsed packet as a unique_ptr and so owns it; keeping it in the vector
    // lets the test look at it after delivery.
    ASSERT_EQ(
        r_->install_feedback_hook([&](std::unique_ptr<frame::rtcp_fb_packet> p) { hooked.push_back(std::move(p)); }),
        RTP_OK);

    // Two FCIs in one packet make one sink call. Mask 0x0003 adds 101 and 102 to 100, and mask
    // 0x0001 adds the number after 65535, which wraps to 0. The counter goes up by one for the
    // packet, not for each FCI.
    ASSERT_EQ(receive(compound(nack(OWN, {{100, 0x0003}, {65535, 0x0001}}))), RTP_OK);

    ASSERT_EQ(sink_.nacks.size(), 1u);
    EXPECT_EQ(sink_.nacks[0].sender, REMOTE);
    EXPECT_EQ(sink_.nacks[0].media, OWN);
    EXPECT_EQ(sink_.nacks[0].seqs, (std::vector<uint16_t>{100, 101, 102, 65535, 0}));
    ASSERT_EQ(hooked.size(), 1u);
    EXPECT_EQ(hooked[0]->header.pkt_type, 205);
    ASSERT_EQ(hooked[0]->items.size(), 2u);
    EXPECT_EQ(hooked[0]->items[1].nack.pid, 65535);
    EXPECT_TRUE(keys_.calls.empty());
    EXPECT_EQ(r_->get_stats().recovery.nacks_received, 1u);
    EXPECT_EQ(r_->get_stats().recovery.feedback_rejected, 0u);
    // The report packets before the feedback were handled as ever.
    EXPECT_NE(rtcp_test_access::participant(*r_, REMOTE).probation, UINT32_MAX);
}

TEST_F(RtcpFeedback, BadOrForeignFeedbackIsRefusedAndCounted)
{
    // Altered before compound() puts the report and SDES in front, so those two stay valid and the
    // walk fails at the NACK.
    bytes lying = nack(OWN, {{1, 0}});
    lying[3] = 5; // claims 24 bytes, holds 16
    bytes repeated_fir_entries;
    struct row {
        const char *name;
        bytes datagram;
        rtp_error_t expected;
        uint32_t rejected;
        size_t nacks, key_requests;
    };
    // A well-formed packet about another source is counted as rejected but still returns RTP_OK; a
    // malformed one returns an error as well. FIR is counted by entry: two foreign entries give 2,
    // and one foreign entry beside ours gives 1 while our request still gets through.
    const row rows[] = {
        {"NACK about another source", compound(nack(0x12345678, {{1, 0}})), RTP_OK, 1, 0, 0},
        {"NACK whose length points past the datagram", compound(lying), RTP_NOT_SUPPORTED, 1, 0, 0},
        {"NACK without FCI", compound(fb(1, 205, REMOTE, OWN, {})), RTP_INVALID_VALUE, 1, 0, 0},
        {"NACK too short for its SSRCs", compound(cat({header(1, 205, 8), {0, 0, 0, 1}})), RTP_INVALID_VALUE, 1, 0, 0},
        {"PLI about another source", compound(pli(0x12345678)), RTP_OK, 1, 0, 0},
        {"PLI with FCI", compound(fb(1, 206, REMOTE, OWN, {0, 0, 0, 0})), RTP_INVALID_VALUE, 1, 0, 0},
        {"FIR asking only others", compound(fir({{1, 0}, {2, 0}})), RTP_OK, 2, 0, 0},
        {"FIR asking us and another", compound(fir({{3, 0}, {OWN, 0}})), RTP_OK, 1, 0, 1},
        {"FIR entry not whole", compound(fb(4, 206, REMOTE, 0, {0xa1, 0xa2, 0xa3, 0xa4})), RTP_INVALID_VALUE, 1, 0, 0},
        {"REMB is ignored, not refused", compound(fb(15, 206, REMOTE, 0, {'R', 'E', 'M', 'B'})), RTP_OK, 0, 0, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // A new instance for each row starts its counters at 0 and has no earlier key request that
        // could hold back this one.
        auto c = make(RCE_RTCP | RCE_NACK);
        recording_sink sink;
        c->set_feedback_sink(&sink);
        EXPECT_EQ(receive(r.datagram, c.get()), r.expected);
        EXPECT_EQ(c->get_stats().recovery.feedback_rejected, r.rejected);
        EXPECT_EQ(sink.nacks.size(), r.nacks);
        EXPECT_EQ(sink.key_requests.size(), r.key_requests);
        // The sink is declared after the instance and is destroyed before it, so it is taken away
        // first.
        c->set_feedback_sink(nullptr);
    }
}

TEST_F(RtcpFeedback, WithoutTheFlagFeedbackStopsTheWalkAsBefore)
{
    // make() sets the same sink and hook as for r_, so their silence comes from the missing flag
    // and not from a missing receiver.
    auto plain = make(RCE_RTCP);
    for (const bytes &packet : {nack(OWN, {{1, 0}}), pli(OWN)}) {
        // The walk stops at the feedback packet and logs its type, 205 for the NACK and 206 for
        // the PLI.
        std::string log = captured([&] { EXPECT_EQ(deliver(*plain, compound(packet)), RTP_INVALID_VALUE); });
        EXPECT_NE(log.find("Invalid packet type (" + std::to_string(packet[1]) + ")!"), std::string::npos);
    }
    EXPECT_TRUE(sink_.nacks.empty());
    EXPECT_TRUE(keys_.calls.empty());
    EXPECT_EQ(plain->get_stats().recovery.feedback_rejected, 0u);
    plain->set_feedback_sink(nullptr);
}

TEST_F(RtcpFeedback, PliFloodReachesTheApplicationOncePerAcceptInterval)
{
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(receive(compound(pli(OWN))), RTP_OK);
    ASSERT_EQ(keys_.calls.size(), 1u);
    EXPECT_EQ(keys_.calls[0], std::make_pair(REMOTE, false));
    // One millisecond short of the interval is still refused, and exactly the interval is
    // accepted. The refused PLI in between must not restart the interval, or the last one would be
    // swallowed too.
    now_ms_ += KEY_PICTURE_ACCEPT_MIN_MS - 1;
    receive(compound(pli(OWN)));
    EXPECT_EQ(keys_.calls.size(), 1u);
    now_ms_ += 1;
    receive(compound(pli(OWN)));
    EXPECT_EQ(keys_.calls.size(), 2u);
    EXPECT_EQ(sink_.key_requests.size(), 2u);
    // The counter takes in the swallowed ones: 50 + 1 + 1 = 52 received, of which 2 were passed
    // on.
    EXPECT_EQ(r_->get_stats().recovery.plis_received, 52u);
}

TEST_F(RtcpFeedback, FirRepeatingItsSequenceNumberIsTheSameRequest)
{
    struct step {
        uint64_t advance_ms;
        uint8_t seq;
        size_t calls_after;
    };
    // The advances add up. Request 2 is accepted at 2000 ms, so number 3 at 2010 ms comes too
    // soon, and its repetition at 2510 ms must count as new. Were the swallowed number remembered,
    // that request would be lost for good.
    const step steps[] = {
        {0, 1, 1},   // new request
        {500, 1, 1}, // its repetition
        {500, 2, 2}, // the next request
        {10, 3, 2},  // within the accept interval: swallowed, so not remembered...
        {500, 3, 3}, // ...and its repetition is the request
    };
    for (const auto &s : steps) {
        now_ms_ += s.advance_ms;
        ASSERT_EQ(receive(compound(fir({{OWN, s.seq}}))), RTP_OK);
        EXPECT_EQ(keys_.calls.size(), s.calls_after) << "seq " << int(s.seq);
    }
    // The flag is true for a FIR and false for a PLI, which is how the application tells the two
    // apart.
    EXPECT_EQ(keys_.calls.back(), std::make_pair(REMOTE, true));
    // Repetitions and swallowed requests are counted as received too, so all five steps show.
    EXPECT_EQ(r_->get_stats().recovery.firs_received, 5u);
}

// ---------------------------------------------------------------------------------------------
// Sending

TEST_F(RtcpFeedback, EarlyCompoundIsAnEmptyRrSdesAndTheFeedback)
{
    // Early sending needs an instance that counts as running; otherwise the feedback waits for a
    // report.
    rtcp_test_access::mark_running(*r_);
    // Given out of order on purpose. 100 leads with 101 and 102 in mask 0x0003, and 200 is too far
    // away and takes a second FCI, so the packet is 12 + 2 * 4 = 20 bytes with length field 4.
    const uint16_t lost[] = {200, 100, 101, 102};
    ASSERT_EQ(r_->send_nack(REMOTE, lost, 4), RTP_OK);

    auto got = sent();
    ASSERT_EQ(got.size(), 1u);
    const bytes &d = got[0];
    auto packets = packets_of(d);
    ASSERT_EQ(packets.size(), 3u);
    const bytes empty_rr = {0x80, 201, 0x00, 0x01, 0xa1, 0xa2, 0xa3, 0xa4};
    EXPECT_EQ(bytes(d.begin(), d.begin() + 8), empty_rr);
    EXPECT_EQ(packets[1].type, 202);
    const bytes expected_nack = {0x81, 205,  0x00, 0x04, 0xa1, 0xa2, 0xa3, 0xa4, 0xb1, 0xb2,
                                 0xb3, 0xb4, 0x00, 100,  0x00, 0x03, 0x00, 200,  0x00, 0x00};
    EXPECT_EQ(bytes(d.begin() + static_cast<long>(packets[2].offset), d.end()), expected_nack);
    EXPECT_EQ(r_->get_stats().recovery.nacks_sent, 1u);
}

TEST(RtcpFeedbackSpacing, EarlyCompoundsStayWithinTheRtcpBandwidth)
{
    struct row {
        size_t members;
        double rtcp_kbps; // 5 % of the session bandwidth
        double avg_size;
        uint32_t expected_ms;
    };
    // The spacing is members times average size over the RTCP bandwidth: 3.2 kbit/s is 400
    // bytes/s, and 2 * 64 / 400 gives 0.32 s. With 31 members the one sender is under a quarter of
    // them, so it has a quarter of the bandwidth to itself: 200 / 100 gives 2 s. The result is
    // held between 1 and 5000 ms.
    const row rows[] = {
        {2, 3.2, 64, 320},    // 64 kbit/s session: 128 bytes at 400 bytes/s
        {2, 150, 64, 7},      // 3000 kbit/s: 6.8 ms, rounded up
        {2, 1000, 60, 1},     // 20 Mbit/s: under a millisecond, at least 1
        {31, 3.2, 200, 2000}, // 31 members, we the one sender: the senders' quarter of 400 bytes/s
        {2, 0.1, 200, 5000},  // 32 s: never longer than the regular minimum
        {2, 0, 64, 5000},     // no bandwidth known yet
    };
    for (const auto &r : rows)
        EXPECT_EQ(rtcp_stats::early_feedback_spacing_ms(r.members, r.rtcp_kbps, r.avg_size), r.expected_ms)
            << r.members << " members, " << r.rtcp_kbps << " kbit/s, " << r.avg_size << " bytes";
}

TEST_F(RtcpFeedback, OneEarlyCompoundPerSpacingTheRestWithTheNextReport)
{
    r_->set_session_bandwidth(64); // spacing of a few hundred ms
    rtcp_test_access::mark_running(*r_);
    feed(*r_, rtp_packet(REMOTE, 1, 0)); // a participant, so regular reports go out

    ASSERT_EQ(r_->send_pli(REMOTE), RTP_OK);
    ASSERT_EQ(sent().size(), 1u);

    // Read from the instance and not written as a number, because it depends on the average
    // compound size. The check below keeps the test from passing on a spacing too short to mean
    // anything.
    const uint32_t spacing = rtcp_test_access::early_spacing_ms(*r_);
    ASSERT_GT(spacing, 100u);
    now_ms_ += spacing - 1; // still within the spacing of the early compound
    const uint16_t lost[] = {7};
    ASSERT_EQ(r_->send_nack(REMOTE, lost, 1), RTP_OK);
    ASSERT_EQ(r_->send_pli(REMOTE), RTP_OK);
    // Both calls return RTP_OK though nothing has gone out: the feedback is queued, which is not
    // an error.
    EXPECT_TRUE(sent().empty());

    captured([&] { ASSERT_EQ(r_->generate_report(), RTP_OK); });
    auto got = sent();
    ASSERT_EQ(got.size(), 1u);
    auto packets = packets_of(got[0]);
    ASSERT_EQ(packets.size(), 4u); // RR with a block, SDES, NACK, PLI: once each
    EXPECT_EQ(packets[0].type, 201);
    EXPECT_EQ(packets[0].fmt, 1);
    EXPECT_EQ(packets[2].type, 205);
    EXPECT_EQ(packets[3].type, 206);
    EXPECT_EQ(packets[3].fmt, 1);

    // Nothing left over for the report after.
    captured([&] { r_->generate_report(); });
    got = sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(packets_of(got[0]).size(), 2u);

    now_ms_ += 1; // the spacing after the early compound (the reports since do not change it)
    // The clock is now exactly one spacing past the early compound. The value is worked out anew
    // and the reports may have changed its inputs, so this makes sure it has not grown beyond the
    // time that has passed.
    ASSERT_LE(rtcp_test_access::early_spacing_ms(*r_), spacing);
    ASSERT_EQ(r_->send_fir(REMOTE), RTP_OK);
    ASSERT_EQ(sent().size(), 1u);
    auto stats = r_->get_stats().recovery;
    // One PLI went out early and one with the report; a queued packet is counted once, when it is
    // sent.
    EXPECT_EQ(stats.plis_sent, 2u);
    EXPECT_EQ(stats.nacks_sent, 1u);
    EXPECT_EQ(stats.firs_sent, 1u);
}

TEST_F(RtcpFeedback, FirSequenceNumberGoesUpWithEachRequest)
{
    rtcp_test_access::mark_running(*r_);
    for (uint8_t expected = 0; expected < 3; ++expected) {
        ASSERT_EQ(r_->send_fir(REMOTE), RTP_OK);
        auto got = sent();
        ASSERT_EQ(got.size(), 1u);
        auto packets = packets_of(got[0]);
        ASSERT_EQ(packets.size(), 3u);
        // Offsets within the FIR: 8 is the media source field, 12 the entry's SSRC and 16 its
        // sequence number, which starts at 0.
        const size_t at = packets[2].offset;
        EXPECT_EQ(get32(got[0], at + 8), 0u);      // media source field unused
        EXPECT_EQ(get32(got[0], at + 12), REMOTE); // the entry asks the remote sender
        EXPECT_EQ(got[0][at + 16], expected);
        // Moves past the spacing, so the next request goes out early as well. With the clock
        // standing still it would wait for a report and sent() would be empty.
        now_ms_ += 120;
    }
}

TEST_F(RtcpFeedback, ManyLossesStayWithinTheBoundsOfOneCompound)
{
    rtcp_test_access::mark_running(*r_);
    // 2500 losses, more than one compound takes. With a step of 2 an FCI holds its PID and the
    // numbers at distances 2 to 16, nine in all.
    std::vector<uint16_t> lost;
    for (uint16_t s = 0; s < 5000; s += 2) // every other packet: one FCI per 9 numbers
        lost.push_back(s);
    captured([&] { ASSERT_EQ(r_->send_nack(REMOTE, lost.data(), lost.size()), RTP_OK); });
    auto got = sent();
    ASSERT_EQ(got.size(), 1u);
    auto packets = packets_of(got[0]);
    ASSERT_EQ(packets.size(), 3u);
    // Two limits act in turn: the pending list keeps the newest MAX_PENDING_NACK_SEQS losses, then
    // the packet takes at most MAX_NACK_FCIS_SENT FCIs from the oldest of those. This line checks
    // the second, and the PID comparison below the first.
    EXPECT_EQ(packets[2].size, get_nack_packet_size(MAX_NACK_FCIS_SENT));
    // The newest losses are the ones kept: the first FCI starts MAX_PENDING_NACK_SEQS numbers back.
    EXPECT_EQ(got[0][packets[2].offset + 12] << 8 | got[0][packets[2].offset + 13],
              lost[lost.size() - MAX_PENDING_NACK_SEQS]);
}

TEST_F(RtcpFeedback, FeedbackBeforeStartWaitsForTheFirstReport)
{
    // The instance is not marked running here, so the PLI stays queued. The RTP packet makes
    // REMOTE a participant, so that generate_report() has something to send.
    feed(*r_, rtp_packet(REMOTE, 1, 0));
    ASSERT_EQ(r_->send_pli(REMOTE), RTP_OK);
    EXPECT_TRUE(sent().empty());
    captured([&] { r_->generate_report(); });
    auto got = sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(packets_of(got[0]).back().type, 206);
}

TEST_F(RtcpFeedback, SendingIsRefusedWithoutTheFlagOrASource)
{
    auto plain = make(RCE_RTCP);
    rtcp_test_access::mark_running(*plain);
    // Both instances are marked running, so a refusal can't be put down to that. The plain one
    // lacks the flag; r_ has it and is given a source of 0, a count of 0 or a null list.
    rtcp_test_access::mark_running(*r_);
    const uint16_t lost[] = {1};
    captured([&] {
        EXPECT_EQ(plain->send_nack(REMOTE, lost, 1), RTP_INVALID_VALUE);
        EXPECT_EQ(plain->send_pli(REMOTE), RTP_INVALID_VALUE);
        EXPECT_EQ(plain->request_key_picture(), RTP_INVALID_VALUE);
        EXPECT_EQ(r_->send_nack(0, lost, 1), RTP_INVALID_VALUE);
        EXPECT_EQ(r_->send_nack(REMOTE, lost, 0), RTP_INVALID_VALUE);
        EXPECT_EQ(r_->send_nack(REMOTE, nullptr, 1), RTP_INVALID_VALUE);
        EXPECT_EQ(r_->send_fir(0), RTP_INVALID_VALUE);
    });
    EXPECT_TRUE(sent().empty());
    plain->set_feedback_sink(nullptr);
    captured([&] { plain->stop(); });
    // Throws away anything stop() put on the wire.
    sent();
}

TEST_F(RtcpFeedback, KeyPictureRequestsAreRateLimited)
{
    rtcp_test_access::mark_running(*r_);
    struct step {
        uint64_t advance_ms;
        rtp_error_t expected;
    };
    // The advances add up to 0, 1, MIN - 1 and MIN milliseconds. The last one succeeds, so the
    // limit is inclusive and refused calls do not push it back.
    const step steps[] = {
        {0, RTP_OK}, {1, RTP_NOT_READY}, {KEY_PICTURE_REQUEST_MIN_MS - 2, RTP_NOT_READY}, {1, RTP_OK}};
    size_t plis = 0;
    for (const auto &s : steps) {
        now_ms_ += s.advance_ms;
        captured([&] { EXPECT_EQ(r_->request_key_picture(), s.expected); });
        // A refused call must leave nothing on the wire, so the two accepted ones account for both
        // datagrams counted.
        for (const auto &d : sent()) {
            EXPECT_EQ(get32(d, packets_of(d).back().offset + 8), REMOTE);
            plis++;
        }
    }
    EXPECT_EQ(plis, 2u);

    // No remote SSRC configured and no source heard: nobody to ask.
    auto lonely = make_rtcp(OWN, 0, "me@host", RCE_RTCP | RCE_NACK);
    captured([&] { EXPECT_EQ(lonely->request_key_picture(), RTP_NOT_READY); });
}

#ifdef __RTP_CRYPTO__
// With SRTCP, the early compound is protected like every report and opens at the peer.
TEST_F(RtcpFeedback, EarlyCompoundIsProtectedWithSrtcp)
{
    const int flags = RCE_RTCP | RCE_NACK | RCE_SRTP | RCE_SRTP_KMNGMNT_USER;
    std::vector<uint8_t> key(16, 0x11), salt(14, 0x22);
    auto tx = std::make_shared<srtcp>();
    auto rx = std::make_shared<srtcp>();
    // The same key and salt are given for both directions and to both contexts, so what tx
    // protects rx can open.
    ASSERT_EQ(tx->init(SRTCP, flags, key.data(), key.data(), salt.data(), salt.data()), RTP_OK);
    ASSERT_EQ(rx->init(SRTCP, flags, key.data(), key.data(), salt.data(), salt.data()), RTP_OK);

    auto ssrc = std::make_shared<std::atomic<uint32_t>>(OWN);
    auto sender =
        std::make_shared<rtcp_impl>(std::make_shared<rtp>(RTP_FORMAT_GENERIC, ssrc, false), ssrc,
                                    std::make_shared<std::atomic<uint32_t>>(REMOTE), "me@host", nullptr, tx, flags);
    sender->set_socket(sock_);
    rtcp_test_access::set_destination(*sender, PEER_PORT);
    rtcp_test_access::mark_running(*sender);
    const uint16_t lost[] = {42};
    ASSERT_EQ(sender->send_nack(REMOTE, lost, 1), RTP_OK);
    auto got = sent();
    ASSERT_EQ(got.size(), 1u);
    // The empty RR is 8 bytes, the SDES 20 (8 for header and SSRC, 2 + 7 for "me@host", then zeros
    // to the word boundary) and the NACK with one FCI 16; the SRTCP trailer follows.
    EXPECT_EQ(got[0].size(), 8 + 20 + 16 + SRTCP_TRAILER_SIZE);

    auto peer_ssrc = std::make_shared<std::atomic<uint32_t>>(REMOTE);
    rtcp_impl receiver(std::make_shared<rtp>(RTP_FORMAT_GENERIC, peer_ssrc, false), peer_ssrc,
                       std::make_shared<std::atomic<uint32_t>>(OWN), "peer@host", nullptr, rx, flags);
    // Keeps just the numbers of the latest NACK; key requests play no part here and are ignored.
    struct : feedback_sink {
        std::vector<uint16_t> seqs;
        void on_nack(uint32_t, uint32_t, const uint16_t *s, size_t n) override { seqs.assign(s, s + n); }
        void on_key_picture_request(uint32_t, uint32_t, bool) override {}
    } sink;
    receiver.set_feedback_sink(&sink);
    bytes tampered = got[0];
    // Byte 40 is the first byte of the PID: the NACK starts at 8 + 20 = 28 and its FCI 12 bytes
    // later. One flipped bit has to fail the authentication.
    tampered[40] ^= 1;
    EXPECT_NE(receive(tampered, &receiver), RTP_OK);
    EXPECT_TRUE(sink.seqs.empty());
    // The genuine datagram comes second on purpose: a refused copy must not use up its place and
    // get it turned away as a replay.
    EXPECT_EQ(receive(got[0], &receiver), RTP_OK);
    EXPECT_EQ(sink.seqs, std::vector<uint16_t>{42});
    // The sink was declared after the receiver and is destroyed before it, so it is detached here.
    receiver.set_feedback_sink(nullptr);
    captured([&] { sender->stop(); });
    sent();
}
#endif
