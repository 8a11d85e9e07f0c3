# SPDX-License-Identifier: BSD-2-Clause
"""Receive hooks on the library's threads, and asyncio iteration over them."""
import asyncio
import logging
import queue
import threading
import time

import pytest

import quorix

WAIT_S = 5


def test_hook_gets_every_frame(link):
    got = queue.Queue()
    link.rx.install_receive_hook(got.put)
    for i in range(5):
        link.tx.push_frame(bytes([i]) * 2000)
    frames = [got.get(timeout=WAIT_S) for _ in range(5)]
    assert [bytes(f.payload) for f in frames] == [bytes([i]) * 2000 for i in range(5)]


def test_hook_exceptions_are_logged_and_the_hook_keeps_running(link, caplog):
    calls = queue.Queue()

    def hook(frame):
        calls.put(bytes(frame.payload))
        raise RuntimeError("hook failure " + bytes(frame.payload).decode())

    link.rx.install_receive_hook(hook)
    with caplog.at_level(logging.ERROR, logger="quorix"):
        link.tx.push_frame(b"one")
        link.tx.push_frame(b"two")
        assert [calls.get(timeout=WAIT_S), calls.get(timeout=WAIT_S)] == [b"one", b"two"]
        deadline = time.monotonic() + WAIT_S
        while len(caplog.records) < 2 and time.monotonic() < deadline:
            time.sleep(0.01)
    messages = [str(r.exc_info[1]) for r in caplog.records if r.name == "quorix" and r.exc_info]
    assert messages == ["hook failure one", "hook failure two"]


def test_destroy_while_a_hook_runs(link):
    entered = threading.Event()
    finished = []

    def hook(frame):
        entered.set()
        time.sleep(0.3)
        finished.append(bytes(frame.payload))

    link.rx.install_receive_hook(hook)
    link.tx.push_frame(b"slow")
    assert entered.wait(WAIT_S)
    link.rx.close()  # waits for the hook, which still sees a valid frame
    assert finished == [b"slow"]
    assert link.rx.closed


def test_a_hook_that_never_returns_does_not_keep_destroy(link):
    entered = threading.Event()
    release = threading.Event()

    def hook(frame):
        entered.set()
        release.wait()

    link.rx.install_receive_hook(hook)
    link.tx.push_frame(b"stuck")
    assert entered.wait(WAIT_S)
    start = time.monotonic()
    with pytest.raises(quorix.QuorixError) as e:
        link.rx.close(timeout=0.3)
    assert e.value.error_code == quorix.ErrorCode.RTP_TIMEOUT
    assert time.monotonic() - start < WAIT_S
    assert link.rx.closed
    release.set()


def test_replacing_a_hook_while_frames_arrive(link):
    a, b = queue.Queue(), queue.Queue()
    link.rx.install_receive_hook(a.put)
    for _ in range(20):
        link.tx.push_frame(b"x" * 100)
    link.rx.install_receive_hook(b.put)
    link.tx.push_frame(b"last")
    deadline = time.monotonic() + WAIT_S
    while time.monotonic() < deadline:
        try:
            if bytes(b.get(timeout=0.1).payload) == b"last":
                return
        except queue.Empty:
            pass
    pytest.fail("the new hook never got the last frame")


def test_key_picture_request_reaches_the_sender(port):
    flags = quorix.RCE_NACK | quorix.RCE_RTCP
    with quorix.Context() as ctx:
        receiver = ctx.create_session("127.0.0.1").create_stream(port, port + 2, quorix.RTP_FORMAT_GENERIC, flags)
        sender = ctx.create_session("127.0.0.1").create_stream(port + 2, port, quorix.RTP_FORMAT_GENERIC, flags)
        requests = queue.Queue()
        sender.install_key_picture_request_hook(lambda ssrc, full_intra: requests.put((ssrc, full_intra)))
        assert receiver.request_key_picture() is False  # no source known yet
        sender.push_frame(b"picture")
        assert receiver.pull_frame(WAIT_S * 1000) is not None
        assert receiver.request_key_picture() is True
        assert requests.get(timeout=WAIT_S) == (receiver.ssrc, False)
        assert receiver.request_key_picture() is False  # within 200 ms of the last
        sender.install_key_picture_request_hook(None)


# The library calls the key picture hook under a lock that installing a hook takes. The main thread
# keeps the GIL (a long switch interval) while the sender's hook waits for it, then installs another:
# unless the install lets the GIL go, neither can go on. In a child process, so a hang is a failure.
KEY_PICTURE_HOOK_RACE = """
import sys, time, quorix
port = int(sys.argv[1])
flags = quorix.RCE_NACK | quorix.RCE_RTCP
with quorix.Context() as ctx:
    receiver = ctx.create_session("127.0.0.1").create_stream(port, port + 2, quorix.RTP_FORMAT_GENERIC, flags)
    sender = ctx.create_session("127.0.0.1").create_stream(port + 2, port, quorix.RTP_FORMAT_GENERIC, flags)
    calls = []
    sender.install_key_picture_request_hook(lambda ssrc, full: calls.append(ssrc))
    sender.push_frame(b"picture")
    assert receiver.pull_frame(5000) is not None
    sys.setswitchinterval(60)
    assert receiver.request_key_picture()
    end = time.monotonic() + 1.0
    while time.monotonic() < end:
        pass  # the request arrives; its hook waits for the GIL
    sender.install_key_picture_request_hook(lambda ssrc, full: None)
    sys.setswitchinterval(0.005)
    print("installed", len(calls))
"""


def test_installing_a_key_picture_hook_while_one_waits_for_the_gil(port):
    import os
    import subprocess
    import sys
    r = subprocess.run([sys.executable, "-c", KEY_PICTURE_HOOK_RACE, str(port)], capture_output=True, text=True,
                       timeout=30, env=dict(os.environ))
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.split() == ["installed", "1"]


def test_async_for_yields_frames_and_ends_with_the_stream(link):
    async def main():
        got = []

        async def consume():
            async for frame in link.rx:
                got.append(bytes(frame.payload))
                if len(got) == 3:
                    link.rx.close()
        task = asyncio.create_task(consume())
        await asyncio.sleep(0)
        for i in range(3):
            link.tx.push_frame(bytes([65 + i]) * 3000)
        await asyncio.wait_for(task, WAIT_S)
        return got

    assert asyncio.run(main()) == [b"A" * 3000, b"B" * 3000, b"C" * 3000]
