// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The set-up of a stream as a sequence of steps. A step arms the release of what it acquires
// before it runs, so a failing step, an exception or the stream's end all leave by one path:
// unwind(), which releases the armed stages in the stop order below (send side first, the
// components' memory last). A new component adds one step and, where it holds something, one stage.

#include <quorix/util.hh>

#include <cstddef>
#include <cstdint>

namespace quorix {

namespace setup_faults {

// Test-only: makes the n-th step run by any set-up in this process fail after it acquired what it
// holds (counting from 0 from this call on); a negative n turns the fault off.
void fail_step(int n);
// Whether the step just run is the one to fail; counts it.
bool step_fails();

} // namespace setup_faults

// The stop order of a stream's parts; each stage's release is idempotent.
enum class stop_stage : uint8_t {
    pacer,         // the pacer and target threads, before anything they send through
    send_handlers, // the socket's handlers under the stream's SSRC
    recovery,      // the NACK threads and the feedback sink
    transport_cc,  // the transport-wide feedback timer
    rtcp,          // the last report with BYE, the RTCP thread and reader
    flow,          // receive handlers and hook; the last stream stops the flow and frees the port
    holepuncher,   // the keep-alive thread
    components,    // the stream's objects, its socket last
    count,
};
// For a step that holds nothing of its own.
constexpr stop_stage NO_STAGE = stop_stage::count;

template <typename owner> class setup_sequence {
public:
    struct step {
        rtp_error_t (owner::*acquire)();
        stop_stage armed;
    };
    using release_fn = void (owner::*)(stop_stage);

    setup_sequence(owner &o, release_fn release) : owner_(o), release_(release) {}
    ~setup_sequence() { unwind(); }

    setup_sequence(const setup_sequence &) = delete;
    setup_sequence &operator=(const setup_sequence &) = delete;

    // Runs the steps in order and stops at the first failure, unwinding everything armed so far.
    template <size_t N> rtp_error_t run(const step (&steps)[N])
    {
        for (const step &s : steps) {
            rtp_error_t ret = run_one(s);
            if (ret != RTP_OK) {
                unwind();
                return ret;
            }
        }
        return RTP_OK;
    }

    // Releases every armed stage in the stop order; a second call finds nothing armed.
    void unwind()
    {
        for (unsigned i = 0; i < static_cast<unsigned>(stop_stage::count); ++i) {
            if (armed_ & (1u << i)) {
                armed_ &= ~(1u << i);
                (owner_.*release_)(static_cast<stop_stage>(i));
            }
        }
    }

private:
    rtp_error_t run_one(const step &s)
    {
        if (s.armed != NO_STAGE)
            armed_ |= 1u << static_cast<unsigned>(s.armed);
        rtp_error_t ret;
        try {
            ret = (owner_.*s.acquire)();
        } catch (...) {
            ret = RTP_MEMORY_ERROR;
        }
        if (ret == RTP_OK && setup_faults::step_fails())
            ret = RTP_GENERIC_ERROR;
        return ret;
    }

    owner &owner_;
    release_fn release_;
    unsigned armed_ = 0;
};

} // namespace quorix
