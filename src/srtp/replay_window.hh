// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The highest packet index accepted from one source and, with replay protection, which of the
// WINDOW indexes up to it were accepted (RFC 3711 section 3.3.2). Indexes WINDOW or more behind the
// highest are refused outright: their tags may have left the replay list.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace quorix {

class replay_window {
public:
    static constexpr uint64_t WINDOW = uint64_t(1) << 15;

    // Takes the bitmap (4 KiB); until then only the highest index is kept and nothing is refused.
    void allocate();
    // Forgets every index, keeping the storage.
    void reset();

    bool started() const { return started_; }
    uint64_t highest() const { return highest_; }

    // True for an index accepted before or WINDOW or more behind the highest one.
    bool refuses(uint64_t index) const;
    void accept(uint64_t index);

private:
    static constexpr size_t WORDS = WINDOW / 64;

    bool is_marked(uint64_t index) const;
    void mark(uint64_t index);
    // Clears the bits of the indexes in [from, to]; fewer than WINDOW of them.
    void clear(uint64_t from, uint64_t to);

    std::unique_ptr<uint64_t[]> bits_;
    bool started_ = false;
    uint64_t highest_ = 0;
};

} // namespace quorix
