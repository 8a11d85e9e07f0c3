// SPDX-License-Identifier: BSD-2-Clause
#include "stream_run.hh"

#include <quorix/frame.hh>

#include <algorithm>
#include <chrono>
#include <thread>

namespace lossy {

namespace {

using clk = std::chrono::steady_clock;

constexpr uint8_t START_CODE[] = {0, 0, 0, 1};
constexpr auto SETTLE = std::chrono::milliseconds(1500); // longer than the reassembly's packet delay

void on_frame(void *arg, quorix::frame::rtp_frame *f)
{
    auto *book = static_cast<ledger *>(arg);
    if (f->payload_len >= sizeof(START_CODE) && std::equal(START_CODE, START_CODE + 4, f->payload))
        book->record(f->header.timestamp, f->payload + 4, f->payload_len - 4);
    else
        book->record(f->header.timestamp, nullptr, 0); // no start code: counts as corrupted
    quorix::frame::dealloc_frame(f);
}

struct heap_mean {
    long long count = 0, bytes = 0, samples = 0;
    void add(heap_figures h)
    {
        count += h.count;
        bytes += h.bytes;
        ++samples;
    }
    heap_figures mean() const
    {
        if (!samples)
            return {};
        return {count / samples, bytes / samples};
    }
};

} // namespace

double growth(long long a, long long b)
{
    return a ? static_cast<double>(b - a) / static_cast<double>(a) : 0.0;
}

run_result stream_clip(quorix::media_stream *tx, quorix::media_stream *rx, const std::vector<access_unit> &clip,
                       const run_plan &plan, ledger &book)
{
    rx->install_receive_hook(&book, on_frame);

    const size_t quarter = plan.frames / 4;
    // Whole clip periods (the pictures differ in size), as many as fit in an eighth of the run: the
    // units held at one instant vary with the loss pattern, their mean over seconds does not.
    const size_t period = std::max<size_t>(1, clip.size());
    const size_t window = std::max(period, plan.frames / 8 / period * period);
    const uint32_t step = 90000 / plan.fps;
    const auto interval = std::chrono::nanoseconds(1000000000LL / plan.fps);

    run_result r;
    heap_mean q, e;
    auto next = clk::now();
    for (size_t i = 0; i < plan.frames; ++i) {
        std::this_thread::sleep_until(next);
        next += interval;
        const access_unit &au = clip[i % clip.size()];
        auto *data = const_cast<uint8_t *>(au.bytes.data());
        if (tx->push_frame(data, au.bytes.size(), plan.ts_base + static_cast<uint32_t>(i) * step, RTP_NO_FLAGS) !=
            RTP_OK)
            ++r.push_failures;
        ++r.frames_pushed;
        book.sent(r.frames_pushed);
        if (i == 0 && plan.after_first_arrival) {
            const auto give_up = clk::now() + std::chrono::seconds(1);
            while (book.arrivals() == 0 && clk::now() < give_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            plan.after_first_arrival();
            next = clk::now() + interval;
        }
        if (i < quarter && i + window >= quarter)
            q.add(live_heap());
        if (i + window >= plan.frames)
            e.add(live_heap());
    }
    // Let the tail drain: stop when no frame has arrived for a while.
    uint64_t seen;
    do {
        seen = book.arrivals();
        std::this_thread::sleep_for(SETTLE);
    } while (book.arrivals() != seen);

    r.units = book.counts();
    r.quarter = q.mean();
    r.end = e.mean();
    return r;
}

} // namespace lossy
