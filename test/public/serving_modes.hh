// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The ways a receiving port's threads can serve it, for tests that must hold in every one of them.

#include <quorix/media_stream.hh>

#include <gtest/gtest.h>

#include <string>

namespace loopback {

struct serving_mode {
    const char *name;
    int key; // 0: the defaults
    ssize_t value;
};

inline auto serving_modes()
{
    return ::testing::Values(serving_mode{"default", 0, 0}, serving_mode{"shared_threads", RCC_SHARED_THREADS, 1},
                             serving_mode{"normal_scheduling", RCC_REALTIME_SCHEDULING, 0},
                             serving_mode{"busy_poll", RCC_BUSY_POLL, 200},
                             serving_mode{"inline", RCC_INLINE_PROCESSING, 1});
}

inline std::string serving_mode_name(const ::testing::TestParamInfo<serving_mode> &info)
{
    return info.param.name;
}

inline rtp_error_t apply(quorix::media_stream *stream, const serving_mode &mode)
{
    return mode.key ? stream->configure_ctx(mode.key, mode.value) : RTP_OK;
}

} // namespace loopback
