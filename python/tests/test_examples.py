# SPDX-License-Identifier: BSD-2-Clause
"""The examples run as documented."""
import os
import pathlib
import subprocess
import sys

import quorix

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


def run(*args):
    env = dict(os.environ)
    return subprocess.run([sys.executable, *map(str, args)], env=env, capture_output=True, text=True, timeout=60)


def test_numpy_frames(port):
    r = run(EXAMPLES / "numpy_frames.py", "--port", port, "--frames", 5)
    assert r.returncode == 0, r.stderr[-2000:]
    assert "5 arrays sent and received" in r.stdout


def test_asyncio_echo_returns_units(port):
    echo = subprocess.Popen([sys.executable, str(EXAMPLES / "asyncio_echo.py"), "--port", str(port), "--peer",
                             str(port + 2), "--seconds", "20"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True)
    try:
        assert echo.stdout.readline().strip() == "ready"
        with quorix.Context() as ctx:
            client = ctx.create_session("127.0.0.1").create_stream(port + 2, port, quorix.RTP_FORMAT_H265, 0)
            unit = b"\x00\x00\x00\x01\x02\x01" + bytes(range(1, 200)) * 50
            for _ in range(3):
                client.push_frame(unit)
                back = client.pull_frame(5000)
                assert back is not None and bytes(back.payload)[-10:] == unit[-10:]
    finally:
        echo.kill()
        echo.wait()
        echo.stdout.close()
