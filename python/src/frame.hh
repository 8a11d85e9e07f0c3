// SPDX-License-Identifier: BSD-2-Clause
#pragma once

#include "bindings.hh"

#include <quorix/frame.hh>

#include <memory>

namespace quorix_py {

// Owns one frame the library handed out and frees it with the library's allocator.
class received_frame {
public:
    explicit received_frame(quorix::frame::rtp_frame *frame) : frame_(frame) {}
    ~received_frame();
    received_frame(const received_frame &) = delete;
    received_frame &operator=(const received_frame &) = delete;

    const quorix::frame::rtp_frame *get() const { return frame_; }
    // A Python Frame taking ownership of frame; needs the GIL.
    static py::object wrap(quorix::frame::rtp_frame *frame);

private:
    quorix::frame::rtp_frame *frame_;
};

} // namespace quorix_py
