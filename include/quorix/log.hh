// SPDX-License-Identifier: BSD-2-Clause
#pragma once

/// \file
/// What the library logs and where it goes.
///
/// By default every line goes to standard error: "[Quorix]", the level in brackets (error red,
/// warning yellow, info blue, debug plain), the name of the library function in brackets after two
/// colons, and the message. The application may raise the threshold and may take the lines itself
/// through a callback.
///
/// Threshold. Lines less severe than the threshold are dropped before they are formatted. The
/// threshold comes from, in order: the last set_log_level() call; else the environment variable
/// QUORIX_LOG_LEVEL ("error", "warning", "info" or "debug", any case; also "err", "warn", "trace" for
/// debug, and the digits 0 to 3 of log_level), read once at the first line
/// the library logs; else debug, so that nothing is dropped. An unknown value of the variable logs one
/// warning and is otherwise ignored.
///
/// Thread safety. set_log_level(), get_log_level() and set_log_callback() may be called from any
/// thread at any time, also while streams run. The callback, however, is called on whichever thread
/// logs: the application's own thread inside a library call, or one of the library's reception, RTCP
/// or keep-alive threads, often while library locks are held. It must therefore be thread-safe, return
/// promptly and must not call back into the library (no stream, session, context or logging call);
/// doing so may deadlock. Calls of the callback are serialised: it never runs twice at once, and once
/// set_log_callback() has returned the previous callback is not called again, so its argument may be
/// released then.

#include <quorix/util.hh>

/// The library's namespace.
namespace quorix {

/// Levels of the library's lines, most severe first: a threshold lets through its own level and every
/// level above it.
enum class log_level : int {
    error = 0,   ///< failures
    warning = 1, ///< unusual events and misuse that the library works around
    info = 2,    ///< progress (versions, bindings)
    debug = 3,   ///< detail for developers
};

/// The application's receiver of log lines. level: of the line; function: the unqualified name of the library function
/// that logs ("init", "push_frame"); message: the expanded text without colour codes and without a final newline. Both
/// strings live only for the duration of the call. See the file description for its thread rules.
typedef void (*log_callback)(void *arg, log_level level, const char *function, const char *message);

/// Sets the threshold; it wins over QUORIX_LOG_LEVEL and may be changed at any time from any thread.
/// ::RTP_INVALID_VALUE (and the threshold unchanged) for a value outside error..debug.
rtp_error_t set_log_level(log_level level);
/// The threshold in force (reads QUORIX_LOG_LEVEL if nothing decided it yet).
log_level get_log_level();

/// Lines at or above the threshold go to callback(arg, ...) instead of standard error; a null callback
/// restores standard error. arg is passed through untouched. Once this returns, the previous callback
/// is not called again.
void set_log_callback(log_callback callback, void *arg);

} // namespace quorix
