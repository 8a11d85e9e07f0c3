// SPDX-License-Identifier: BSD-2-Clause
// ZRTP message parsers behind the receive checks, as the engine runs them: every datagram the
// checks keep goes to the parser of its type, into one session.

#include "fuzz_util.hh"
#include "zrtp/messages.hh"
#include "zrtp/receiver.hh"

using namespace quorix::zrtp_msg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 8192)
        return 0;
    quorix::zrtp_session session;
    for (quorix_fuzz::datagram &d : quorix_fuzz::split_datagrams(data, size)) {
        zrtp_packet_check check = check_zrtp_packet(d.data.get(), d.size);
        if (check.kind != zrtp_packet_kind::kept)
            continue;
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
