// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The shared state behind the log line of debug.hh: the threshold and the application's callback.

#include <quorix/log.hh>

#include <cstdarg>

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

// Forgets the threshold and the environment, for tests.
void reset();

} // namespace log_state
} // namespace quorix
