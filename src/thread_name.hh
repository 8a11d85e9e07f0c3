// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Names for the library's threads, as top -H, ps -L, /proc/<pid>/task/*/comm and debuggers show
// them: "qx-" and what the thread does. Each thread names itself first thing.

namespace quorix {

// Linux keeps 15 characters of a thread name; longer names are cut there.
constexpr unsigned THREAD_NAME_MAX = 15;

// Names the calling thread.
void name_this_thread(const char *name);
// prefix and index: ("qx-rx", 1) names it "qx-rx1".
void name_this_thread(const char *prefix, int index);

} // namespace quorix
