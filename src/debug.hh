// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// One log line per event, on standard error or to the application's callback. Every file that logs
// gets its own internal-linkage copy; the threshold and the callback are shared (log.cc).

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "log.hh"

#define QUORIX_LEVEL_ERROR "\x1b[31mERROR\x1b[0m"
#define QUORIX_LEVEL_WARNING "\x1b[33mWARNING\x1b[0m"
#define QUORIX_LEVEL_INFO "\x1b[34mINFO\x1b[0m"
#define QUORIX_LEVEL_DEBUG "DEBUG"

namespace {

// Writes one line whatever the threshold: to the application's callback when one is installed,
// otherwise to standard error. The caller's format is pasted into the line first and expanded only
// when written, so an over-long line is cut at 255 characters before its conversions are filled in.
[[maybe_unused]] void quorix_vlog(const char *level, const char *function, const char *s, va_list args)
{
    va_list for_callback;
    va_copy(for_callback, args);
    bool delivered = quorix::log_state::deliver(quorix::log_state::level_of(level), function, s, for_callback);
    va_end(for_callback);
    if (delivered)
        return;

    char buffer[256];
    std::memset(buffer, 0, sizeof(buffer));
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif
    std::snprintf(buffer, sizeof(buffer), "[Quorix][%s][%s::%s] %s\n", level, "", function, s);
#pragma GCC diagnostic pop
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::vfprintf(stderr, buffer, args);
#pragma GCC diagnostic pop
}

// Lines below the application's threshold (quorix/log.hh) are dropped before any formatting.
[[maybe_unused]] __attribute__((format(printf, 3, 4))) void quorix_debug(const char *level, const char *function,
                                                                         const char *s, ...)
{
    if (!quorix::log_state::enabled(quorix::log_state::level_of(level)))
        return;
    va_list args;
    va_start(args, s);
    quorix_vlog(level, function, s, args);
    va_end(args);
}

} // namespace

#define LOG_ERROR(...) quorix_debug(QUORIX_LEVEL_ERROR, __func__, __VA_ARGS__)
#define LOG_WARN(...) quorix_debug(QUORIX_LEVEL_WARNING, __func__, __VA_ARGS__)
#define LOG_INFO(...) quorix_debug(QUORIX_LEVEL_INFO, __func__, __VA_ARGS__)
#define LOG_DEBUG(...) quorix_debug(QUORIX_LEVEL_DEBUG, __func__, __VA_ARGS__)

// For lines that received packets cause: at most log_state::RATE_LIMIT_LINES a second per call site,
// then one line with the count of those suppressed. The refusals themselves are counted elsewhere.
#define QUORIX_LOG_LIMITED(level, ...)                                                                                 \
    do {                                                                                                               \
        if (!quorix::log_state::enabled(quorix::log_state::level_of(level)))                                           \
            break;                                                                                                     \
        static quorix::log_state::rate_limit quorix_site_;                                                             \
        int64_t quorix_suppressed_ = quorix::log_state::admit(quorix_site_);                                           \
        if (quorix_suppressed_ < 0)                                                                                    \
            break;                                                                                                     \
        if (quorix_suppressed_ > 0)                                                                                    \
            quorix_debug(level, __func__, "%lld similar lines suppressed",                                             \
                         static_cast<long long>(quorix_suppressed_));                                                  \
        quorix_debug(level, __func__, __VA_ARGS__);                                                                    \
    } while (0)

#define LOG_ERROR_LIMITED(...) QUORIX_LOG_LIMITED(QUORIX_LEVEL_ERROR, __VA_ARGS__)
#define LOG_WARN_LIMITED(...) QUORIX_LOG_LIMITED(QUORIX_LEVEL_WARNING, __VA_ARGS__)
#define LOG_INFO_LIMITED(...) QUORIX_LOG_LIMITED(QUORIX_LEVEL_INFO, __VA_ARGS__)
#define LOG_DEBUG_LIMITED(...) QUORIX_LOG_LIMITED(QUORIX_LEVEL_DEBUG, __VA_ARGS__)

namespace {

[[maybe_unused]] void log_platform_error(const char *aux)
{
    int err = errno;
    if (aux)
        quorix_debug(QUORIX_LEVEL_ERROR, "log_platform_error", "%s: %s %d\n", aux, std::strerror(err), err);
    else
        quorix_debug(QUORIX_LEVEL_ERROR, "log_platform_error", "%s %d\n", std::strerror(err), err);
}

} // namespace
