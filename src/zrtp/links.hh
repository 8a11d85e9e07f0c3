// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The checks a received message must pass when it arrives, before the exchange takes it (RFC 6189
// section 9): each message carries one image of the sender's hash chain, which must hash to the
// image an earlier message carried, and the preimage it reveals keys the MAC of that earlier
// message. A message that does not link is someone else's and is refused; one that links but
// unlocks a MAC that does not verify shows that the earlier message was altered, which ends the
// exchange.

#include "zrtp/defines.hh"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorix {
namespace zrtp_msg {

typedef std::array<uint8_t, ZRTP_HASH_SIZE> chain_image;

// What the exchange knows when a message arrives. Null pointers: not known (yet).
struct arrival_context {
    uint32_t key_agreement = 0;         // DH3k or MULT: the exchange's mode
    const uint8_t *own_hello = nullptr; // for the responder's hvi check
    size_t own_hello_len = 0;
    const uint8_t *confirm_key = nullptr; // the peer's 32-byte HMAC key, once derived
    const uint8_t *hello = nullptr;       // the peer's messages already taken
    const uint8_t *commit = nullptr;
    const std::vector<chain_image> *earlier_h3 = nullptr; // of Hellos no peer may send again
};

enum class arrival { take, refuse, fail };

struct arrival_verdict {
    arrival what;
    const char *reason; // for the log; null when taken
};

// `packet` passed the receive checks (receiver.hh), so its size is its type's fixed size.
arrival_verdict check_arrival(uint64_t type, const uint8_t *packet, size_t size, const arrival_context &ctx);

// The H3 a Hello carries.
chain_image hello_h3(const uint8_t *hello);

} // namespace zrtp_msg
} // namespace quorix
