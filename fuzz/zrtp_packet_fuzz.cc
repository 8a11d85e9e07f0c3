// SPDX-License-Identifier: BSD-2-Clause
// The ZRTP receive handler of one engine over a sequence of datagrams: receive checks, slots and
// the finished-responder answer, with no exchange running.

#include "fuzz_util.hh"
#include "zrtp.hh"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 8192)
        return 0;
    quorix::zrtp engine;
    for (quorix_fuzz::datagram &d : quorix_fuzz::split_datagrams(data, size))
        (void)engine.packet_handler(nullptr, 0, d.data.get(), d.size, nullptr);
    return 0;
}
