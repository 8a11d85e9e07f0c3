// SPDX-License-Identifier: BSD-2-Clause
#include "random.hh"

#include <cstdint>
#include <mutex>
#include <random>

namespace quorix {
namespace random {

namespace {

struct source {
    std::mutex mutex;
    std::mt19937 engine;
    // 0 is excluded so that a generated SSRC or key can never look like "unset".
    std::uniform_int_distribution<uint32_t> distribution{1, UINT32_MAX};

    source() : engine(std::random_device("default")()) {}
};

// Built on first use so that another file's static initialiser may already draw numbers.
source &get_source()
{
    static source instance;
    return instance;
}

// Seed at load time anyway, so the device is read before any stream exists.
[[maybe_unused]] const source &seeded_at_start = get_source();

} // namespace

uint32_t generate_32()
{
    source &src = get_source();
    std::lock_guard<std::mutex> lock(src.mutex);
    return src.distribution(src.engine);
}

} // namespace random
} // namespace quorix
