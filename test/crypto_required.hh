// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Tests of code that runs the crypto facade are skipped in a build without it, where every
// facade operation ends the process.

#include "crypto.hh"

#include <gtest/gtest.h>

namespace quorix_test {

class crypto_required : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (!quorix::crypto::enabled())
            GTEST_SKIP() << "built without -D__RTP_CRYPTO__";
    }
};

[[maybe_unused]] static ::testing::Environment *const crypto_required_env =
    ::testing::AddGlobalTestEnvironment(new crypto_required);

} // namespace quorix_test
