// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// A stream's counts of refused SRTP packets, ZRTP messages and DTLS records: shared by the stream with its SRTP
// contexts and its ZRTP handler, which count from reception threads while get_stats() reads.

#include <quorix/stats.hh>

#include <atomic>
#include <cstdint>

namespace quorix {

struct security_counters {
    std::atomic<uint64_t> srtp_auth_failures{0};
    std::atomic<uint64_t> srtp_replays{0};
    std::atomic<uint64_t> srtp_own_ssrc_dropped{0};
    std::atomic<uint64_t> zrtp_messages_dropped{0};
    std::atomic<uint64_t> dtls_records_dropped{0};

    static void count(std::atomic<uint64_t> &counter) { counter.fetch_add(1, std::memory_order_relaxed); }

    security_stats snapshot() const
    {
        security_stats s;
        s.srtp_auth_failures = srtp_auth_failures.load(std::memory_order_relaxed);
        s.srtp_replays = srtp_replays.load(std::memory_order_relaxed);
        s.srtp_own_ssrc_dropped = srtp_own_ssrc_dropped.load(std::memory_order_relaxed);
        s.zrtp_messages_dropped = zrtp_messages_dropped.load(std::memory_order_relaxed);
        s.dtls_records_dropped = dtls_records_dropped.load(std::memory_order_relaxed);
        return s;
    }
};

} // namespace quorix
