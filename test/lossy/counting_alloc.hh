// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Live heap allocations of the whole process, counted by replacing the global operator new and
// delete (the library allocates everything through them). Tests that link counting_alloc.cc read
// the figures to tell a plateau from growth without relying on RSS, which the allocator keeps.

#include <cstddef>

namespace lossy {

struct heap_figures {
    long long count = 0; // blocks alive
    long long bytes = 0; // their usable size
};

heap_figures live_heap();

} // namespace lossy
