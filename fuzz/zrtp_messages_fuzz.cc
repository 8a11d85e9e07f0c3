// SPDX-License-Identifier: BSD-2-Clause
// ZRTP message parsers behind the receive checks, as the engine runs them: every datagram the
// checks keep goes through the arrival checks, against the Hello and Commit taken before it, and
// to the parser of its type, into one session.

#include "fuzz_util.hh"
#include "zrtp/links.hh"
#include "zrtp/messages.hh"
#include "zrtp/receiver.hh"

#include <vector>

using namespace quorix::zrtp_msg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 8192)
        return 0;
    quorix::zrtp_session session;
    std::vector<uint8_t> hello_taken, commit_taken;
    const uint8_t confirm_key[32] = {};
    const std::vector<chain_image> earlier;
    for (quorix_fuzz::datagram &d : quorix_fuzz::split_datagrams(data, size)) {
        zrtp_packet_check check = check_zrtp_packet(d.data.get(), d.size);
        if (check.kind != zrtp_packet_kind::kept)
            continue;
        arrival_context ctx;
        ctx.key_agreement = DH3k;
        ctx.own_hello = hello_taken.empty() ? nullptr : hello_taken.data();
        ctx.own_hello_len = hello_taken.size();
        ctx.confirm_key = confirm_key;
        ctx.hello = hello_taken.empty() ? nullptr : hello_taken.data();
        ctx.commit = commit_taken.empty() ? nullptr : commit_taken.data();
        ctx.earlier_h3 = &earlier;
        (void)check_arrival(check.type, d.data.get(), d.size, ctx);
        if (check.type == ZRTP_FT_HELLO)
            hello_taken.assign(d.data.get(), d.data.get() + d.size);
        else if (check.type == ZRTP_FT_COMMIT)
            commit_taken.assign(d.data.get(), d.data.get() + d.size);
        if (check.type == ZRTP_FT_HELLO)
            (void)hello::parse_msg(d.data.get(), d.size, session);
        else if (check.type == ZRTP_FT_COMMIT)
            (void)commit::parse_msg(d.data.get(), d.size, session);
        else if (check.type == ZRTP_FT_DH_PART1 || check.type == ZRTP_FT_DH_PART2)
            (void)dh_key_exchange::parse_msg(d.data.get(), d.size, session);
        else if (check.type == ZRTP_FT_CONFIRM1 || check.type == ZRTP_FT_CONFIRM2)
            (void)confirm::parse_msg(d.data.get(), d.size, session);
    }
    return 0;
}
