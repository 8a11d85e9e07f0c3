// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The shared state behind the log line of debug.hh: the threshold and the application's callback.

#include <quorix/log.hh>

#include <atomic>
#include <cstdarg>
#include <cstdint>

namespace quorix {
namespace log_state {

// The level of one of debug.hh's level texts; a text it does not know counts as an error, so it is
// never dropped.
log_level level_of(const char *level_text);

// False when the threshold drops lines of this level.
bool enabled(log_level level);

// With a callback installed: expands the caller's format, hands it over and returns true. Without
// one returns false and leaves args untouched.
bool deliver(log_level level, const char *function, const char *format, va_list args);

// Applies a value of QUORIX_LOG_LEVEL as if read from the environment: ignored once the application
// has set a threshold, an unknown value logs a warning. Null means the variable is unset.
void apply_environment_value(const char *value);

// One call site's share of the log under a flood: lines that packets cause must not let a hostile
// peer grow the log without bound.
struct rate_limit {
    std::atomic<int64_t> window_ms{0};
    std::atomic<uint32_t> in_window{0};
    std::atomic<uint32_t> suppressed{0};
};

// Lines a call site may write in one window before the rest of that window is suppressed.
constexpr uint32_t RATE_LIMIT_LINES = 5;
constexpr int64_t RATE_LIMIT_WINDOW_MS = 1000;

// -1: drop this line. Otherwise write it, after one line saying how many were suppressed when the
// returned count is above 0. Approximate under races between threads; never blocks.
int64_t admit(rate_limit &site, int64_t now_ms);
int64_t admit(rate_limit &site);

// Forgets the threshold and the environment, for tests.
void reset();

// For tests that look for the lines packets cause, which earlier tests may have used up: false
// writes every line of every call site (admit(site) gives 0) until set back to true.
void set_rate_limiting(bool on);

} // namespace log_state
} // namespace quorix
