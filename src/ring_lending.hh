// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Lending receive-ring slots to the frames handed out. A frame made of one datagram may keep its
// payload where recvmmsg wrote it: the slot's block goes with the frame and the slot takes a spare
// block in its place, so the ring never waits for the application. The spares bound what is lent
// (RCC_LENT_RING_SLOTS per port); without one, the frame gets a copy. The lender owns the ring's
// mapping, spares included, and keeps it until the flow is done with it and the last lent block is
// back, so a frame kept after its stream is destroyed stays valid.

#include <quorix/frame.hh>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace quorix {

// Where a frame's payload goes back to when the frame is freed (rtp_frame::payload_lender).
class payload_owner {
public:
    // `payload` (any byte of the block) comes back; thread-safe.
    virtual void give_back(const uint8_t *payload) = 0;

protected:
    ~payload_owner() = default;
};

// Frees a frame's payload wherever it lives (its lender's block or the heap) and leaves none.
inline void release_payload(frame::rtp_frame &f)
{
    if (f.payload_lender && f.payload)
        static_cast<payload_owner *>(f.payload_lender)->give_back(f.payload);
    else
        delete[] f.payload;
    f.payload = nullptr;
    f.payload_lender = nullptr;
}

class ring_lender final : public payload_owner {
public:
    // Takes over the mapping of `bytes` at `block`, whose last `spares` blocks of `block_size` bytes
    // are the spares. Null when memory runs out (the mapping is then still the caller's).
    static ring_lender *create(uint8_t *block, size_t bytes, size_t block_size, size_t spares);

    ring_lender(const ring_lender &) = delete;
    ring_lender &operator=(const ring_lender &) = delete;

    // The flow is done with the ring: the mapping goes as soon as no block is lent.
    void release();
    // A block to replace one lent out, or null when every spare is in use.
    uint8_t *take_spare();
    void give_back(const uint8_t *payload) override;

    // Blocks out with frames now.
    size_t lent();

private:
    ring_lender(uint8_t *block, size_t bytes, size_t block_size, size_t spares);
    ~ring_lender();
    void unref();

    uint8_t *const block_;
    const size_t bytes_;
    const size_t block_size_;
    const size_t spares_;
    std::mutex mutex_; // the free list: the reception thread takes, any thread gives back
    std::vector<uint8_t *> free_;
    size_t free_count_;
    std::atomic<size_t> refs_{1}; // the flow's and one per lent block
};

// Armed by a reception thread around the handlers of one datagram that sits in its slot's own
// block: the one frame that may borrow that block. Nothing is lent outside such a scope.
class lend_scope {
public:
    lend_scope(ring_lender *lender, uint8_t *slot, size_t size);
    ~lend_scope();
    lend_scope(const lend_scope &) = delete;
    lend_scope &operator=(const lend_scope &) = delete;

    // The block that replaces the slot's, once its own was lent; null otherwise.
    uint8_t *replacement() const { return replacement_; }

    // Lends the current slot's block to a frame whose payload of `len` bytes at `payload` lies in
    // it, with `front` bytes before it that the frame's payload is to begin with (written over the
    // datagram's header): true, with the lender in *lender, or false when it must be copied.
    static bool lend(const uint8_t *payload, size_t len, size_t front, void **lender);

private:
    ring_lender *lender_;
    const uint8_t *begin_;
    const uint8_t *end_;
    uint8_t *replacement_ = nullptr;
    lend_scope *outer_;
};

} // namespace quorix
