// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Receiving state per remote SSRC (RFC 3711 section 3.2.3): a sender that restarts with a new SSRC
// under the same master key starts a counter and a replay window of its own. The derived keys stay
// shared. At most MAX_SOURCES are kept; a new one then takes the place of the source whose latest
// packet is the oldest. States are created only for packets that passed every check, so without
// the key nobody can push a source out.

#include "srtp/replay_window.hh"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quorix {

struct source_state {
    uint32_t ssrc = 0;
    uint32_t roc = 0; // roll-over counter of the highest accepted index (0 where the tag never covers it)
    replay_window window;
    uint64_t last_accepted = 0; // tick of the latest packet, for the choice of the state to reuse
};

class source_table {
public:
    static constexpr size_t MAX_SOURCES = 8;

    source_table();

    // With replay protection each source gets a window bitmap.
    void set_replay_protection(bool on) { replay_protection_ = on; }

    source_state *find(uint32_t ssrc);
    const source_state *find(uint32_t ssrc) const;
    // The state of a source first accepted now; allocates only while fewer than MAX_SOURCES exist.
    source_state &admit(uint32_t ssrc);
    void touch(source_state &source) { source.last_accepted = ++tick_; }

private:
    std::vector<std::unique_ptr<source_state>> sources_;
    source_state *last_ = nullptr; // the source found last: nearly every packet is of the same one
    uint64_t tick_ = 0;
    bool replay_protection_ = false;
};

} // namespace quorix
