// SPDX-License-Identifier: BSD-2-Clause
#include "log.hh"

#include "debug.hh"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

namespace quorix {
namespace {

// Decides which log lines pass and hands them to the application's callback if there is one. The
// threshold is settled by set_log_level, or else by the environment on first use, and enabled
// compares a line's level against it. deliver formats a line and calls the callback, returning
// false when none is installed. admit limits how many lines one call site may write per time
// window. This state is shared between threads, the callback and its argument under a mutex and
// the rest as atomics.
constexpr int LEVEL_UNSET = -1;
constexpr size_t MESSAGE_SIZE = 1024;

// LEVEL_UNSET until the application or the environment decides.
std::atomic<int> threshold{LEVEL_UNSET};
std::atomic<bool> set_by_application{false};
std::atomic<bool> rate_limiting{true};
std::once_flag environment_read;

// Held while the callback runs, so a replaced callback is never called after set_log_callback returns.
std::mutex callback_mutex;
std::atomic<bool> callback_installed{false};
log_callback callback_fn = nullptr;
void *callback_arg = nullptr;

// Matches without regard to case and leaves out untouched when the text is unknown.
bool parse_level(const char *value, log_level &out)
{
    static const struct {
        const char *name;
        log_level level;
    } names[] = {
        {"error", log_level::error},     {"err", log_level::error},    {"0", log_level::error},
        {"warning", log_level::warning}, {"warn", log_level::warning}, {"1", log_level::warning},
        {"info", log_level::info},       {"2", log_level::info},       {"debug", log_level::debug},
        {"trace", log_level::debug},     {"3", log_level::debug},
    };
    for (const auto &n : names) {
        if (strcasecmp(value, n.name) == 0) {
            out = n.level;
            return true;
        }
    }
    return false;
}

__attribute__((format(printf, 1, 2))) void warn_unchecked(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    quorix_vlog(QUORIX_LEVEL_WARNING, "apply_environment_value", format, args);
    va_end(args);
}

int current_threshold()
{
    int t = threshold.load(std::memory_order_relaxed);
    if (t != LEVEL_UNSET)
        return t;
    // The first caller reads the environment while others wait. Nothing run in here may call
    // current_threshold again, as entering the same once_flag from inside deadlocks.
    std::call_once(environment_read, [] { log_state::apply_environment_value(std::getenv("QUORIX_LOG_LEVEL")); });
    t = threshold.load(std::memory_order_relaxed);
    // Without any setting the level is debug, the highest value, so nothing is filtered.
    return t == LEVEL_UNSET ? static_cast<int>(log_level::debug) : t;
}

} // namespace

namespace log_state {

// Null or unknown text counts as error, the lowest value, so such a line is not filtered out.
log_level level_of(const char *level_text)
{
    if (!level_text)
        return log_level::error;
    if (std::strcmp(level_text, QUORIX_LEVEL_WARNING) == 0)
        return log_level::warning;
    if (std::strcmp(level_text, QUORIX_LEVEL_INFO) == 0)
        return log_level::info;
    if (std::strcmp(level_text, QUORIX_LEVEL_DEBUG) == 0)
        return log_level::debug;
    return log_level::error;
}

bool enabled(log_level level)
{
    return static_cast<int>(level) <= current_threshold();
}

bool deliver(log_level level, const char *function, const char *format, va_list args)
{
    if (!callback_installed.load(std::memory_order_acquire))
        return false;
    // The mutex is not recursive, so the callback must neither log its way back here nor call
    // set_log_callback.
    std::lock_guard<std::mutex> lock(callback_mutex);
    // Tested again because the callback may have been removed between the first check and the
    // lock.
    if (!callback_fn)
        return false;

    char message[MESSAGE_SIZE];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = std::vsnprintf(message, sizeof(message), format, args);
#pragma GCC diagnostic pop
    // vsnprintf returns the length it wanted: 1500 is cut to 1023 here, and a negative result
    // gives an empty message.
    size_t len = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof(message) - 1);
    message[len] = '\0';
    while (len > 0 && message[len - 1] == '\n')
        message[--len] = '\0';
    callback_fn(callback_arg, level, function ? function : "", message);
    return true;
}

void apply_environment_value(const char *value)
{
    if (!value || set_by_application.load())
        return;
    log_level level;
    if (!parse_level(value, level)) {
        // Written past the threshold check: this runs while the threshold is being decided. The value
        // is quoted, never used as a format.
        warn_unchecked("Ignoring QUORIX_LOG_LEVEL=\"%.32s\": expected error (err, 0), warning (warn, 1), info (2) or "
                       "debug (trace, 3)",
                       value);
        return;
    }
    int unset = LEVEL_UNSET;
    // Takes effect only while the threshold is still unset, so a level the application stores
    // after the check above is kept.
    threshold.compare_exchange_strong(unset, static_cast<int>(level));
}

int64_t admit(rate_limit &site, int64_t now_ms)
{
    int64_t start = site.window_ms.load(std::memory_order_relaxed);
    if (now_ms - start >= RATE_LIMIT_WINDOW_MS || now_ms < start) {
        // One thread opens the new window and reports what the old one held back.
        if (site.window_ms.compare_exchange_strong(start, now_ms, std::memory_order_relaxed)) {
            // The line that opens the window counts as its first.
            site.in_window.store(1, std::memory_order_relaxed);
            return site.suppressed.exchange(0, std::memory_order_relaxed);
        }
    }
    // fetch_add returns the count before this line. Were the limit 5, the opener would leave 1,
    // the next four would see 1 to 4 and pass, and the one that sees 5 would be held back with -1.
    if (site.in_window.fetch_add(1, std::memory_order_relaxed) < RATE_LIMIT_LINES)
        return 0;
    site.suppressed.fetch_add(1, std::memory_order_relaxed);
    return -1;
}

int64_t admit(rate_limit &site)
{
    if (!rate_limiting.load(std::memory_order_relaxed))
        return 0;
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return admit(site, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void set_rate_limiting(bool on)
{
    rate_limiting.store(on, std::memory_order_relaxed);
}

void reset()
{
    // environment_read stays used once it has run, so a later reset does not make the environment
    // be read again, and the level is debug until something sets it.
    set_by_application = false;
    threshold = LEVEL_UNSET;
}

} // namespace log_state

rtp_error_t set_log_level(log_level level)
{
    int value = static_cast<int>(level);
    if (value < static_cast<int>(log_level::error) || value > static_cast<int>(log_level::debug)) {
        LOG_ERROR("Invalid argument level: %d (expected 0 error to 3 debug)", value);
        return RTP_INVALID_VALUE;
    }
    set_by_application = true;
    threshold = value;
    return RTP_OK;
}

log_level get_log_level()
{
    return static_cast<log_level>(current_threshold());
}

void set_log_callback(log_callback callback, void *arg)
{
    std::lock_guard<std::mutex> lock(callback_mutex);
    callback_fn = callback;
    callback_arg = arg;
    callback_installed.store(callback != nullptr, std::memory_order_release);
}

} // namespace quorix
