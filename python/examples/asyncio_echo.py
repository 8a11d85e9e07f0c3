#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""An echoing peer in Python (as lagecho): every H.265 NAL unit received on PORT goes back to PEER.

    asyncio_echo.py [--port 9000] [--peer 9001] [--address 127.0.0.1] [--seconds 30] [--realtime 1]
"""
import argparse
import asyncio
import os

import quorix


async def echo(stream, seconds):
    async def serve():
        async for frame in stream:
            unit = frame.payload
            # received units carry a start code; the unit goes back without it, as one NAL unit
            skip = 4 if len(unit) >= 4 and unit[2] == 0 else 3
            if len(unit) > skip:
                # the frame's bytes never change: the push may borrow them
                stream.push_frame(unit[skip:], quorix.RTP_NO_H26X_SCL, borrow=True)

    try:
        await asyncio.wait_for(serve(), seconds)
    except asyncio.TimeoutError:
        pass


def realtime():
    """The loop thread at the FIFO priority of the library's reception threads, where permitted."""
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(os.sched_get_priority_max(os.SCHED_FIFO)))
    except (AttributeError, OSError):
        pass


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--port", type=int, default=9000)
    ap.add_argument("--peer", type=int, default=9001)
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--realtime", type=int, default=1, help="1: FIFO priority for the loop where permitted")
    a = ap.parse_args()
    if a.realtime:
        realtime()
    with quorix.Context() as ctx:
        stream = ctx.create_session(a.address).create_stream(a.port, a.peer, quorix.RTP_FORMAT_H265,
                                                             quorix.RCE_SYSTEM_CALL_CLUSTERING)
        for key, value in ((quorix.RCC_UDP_RCV_BUF_SIZE, 4 << 20), (quorix.RCC_UDP_SND_BUF_SIZE, 4 << 20),
                           (quorix.RCC_RING_BUFFER_SIZE, 32 << 20)):
            stream.configure_ctx(key, value)
        print("ready", flush=True)
        asyncio.run(echo(stream, a.seconds))


if __name__ == "__main__":
    main()
