// SPDX-License-Identifier: BSD-2-Clause
#include "srtp/source_table.hh"

namespace quorix {

source_table::source_table()
{
    sources_.reserve(MAX_SOURCES);
}

source_state *source_table::find(uint32_t ssrc)
{
    // States are never removed and reuse rewrites ssrc in place, so last_ stays valid and a
    // replaced source simply fails this comparison.
    if (last_ && last_->ssrc == ssrc)
        return last_;
    for (auto &s : sources_) {
        if (s->ssrc == ssrc) {
            last_ = s.get();
            return last_;
        }
    }
    return nullptr;
}

const source_state *source_table::find(uint32_t ssrc) const
{
    for (const auto &s : sources_) {
        if (s->ssrc == ssrc)
            return s.get();
    }
    return nullptr;
}

// Expects an ssrc that find() does not know; a known one could get a second state.
source_state &source_table::admit(uint32_t ssrc)
{
    source_state *state = nullptr;
    if (sources_.size() < MAX_SOURCES) {
        sources_.push_back(std::make_unique<source_state>());
        state = sources_.back().get();
        if (replay_protection_)
            state->window.allocate();
    } else {
        state = sources_.front().get();
        for (auto &s : sources_) {
            if (s->last_accepted < state->last_accepted)
                state = s.get();
        }
        // Otherwise the new source would inherit the old highest index and marks.
        state->window.reset();
        state->roc = 0;
    }
    state->ssrc = ssrc;
    // The newest tick keeps this state from being the next one replaced.
    touch(*state);
    last_ = state;
    return *state;
}

} // namespace quorix
