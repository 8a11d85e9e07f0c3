// SPDX-License-Identifier: BSD-2-Clause
#include "thread_name.hh"

#include <pthread.h>

#include <cstdio>
#include <cstring>

namespace quorix {

void name_this_thread(const char *name)
{
    char cut[THREAD_NAME_MAX + 1] = {};
    std::strncpy(cut, name, THREAD_NAME_MAX);
    // Only the name is lost if this fails; the thread works the same.
    (void)pthread_setname_np(pthread_self(), cut);
}

void name_this_thread(const char *prefix, int index)
{
    char name[THREAD_NAME_MAX + 1] = {};
    std::snprintf(name, sizeof(name), "%s%d", prefix, index);
    name_this_thread(name);
}

} // namespace quorix
