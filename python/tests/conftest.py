# SPDX-License-Identifier: BSD-2-Clause
import itertools

import pytest

import quorix

# Each test takes fresh ports (RTP and RTCP) so a slow teardown never meets the next test's bind;
# above the kernel's ephemeral range and the C++ tests' ports, which ctest runs beside these.
_ports = itertools.count(61000, 4)


@pytest.fixture
def port():
    return next(_ports)


class Link:
    """A receive-only and a send-only stream on loopback, each in a context of its own."""

    def __init__(self, port, fmt, tx_flags=0, rx_flags=0):
        self.tx_ctx = quorix.Context()
        self.rx_ctx = quorix.Context()
        self.rx = self.rx_ctx.create_session("127.0.0.1").create_stream(
            port, fmt, quorix.RCE_RECEIVE_ONLY | rx_flags)
        self.tx = self.tx_ctx.create_session("127.0.0.1").create_stream(
            port, fmt, quorix.RCE_SEND_ONLY | tx_flags)

    def close(self):
        self.tx_ctx.close()
        self.rx_ctx.close()


@pytest.fixture
def link_factory(port):
    links = []

    def make(fmt=quorix.RTP_FORMAT_GENERIC, tx_flags=quorix.RCE_FRAGMENT_GENERIC,
             rx_flags=quorix.RCE_FRAGMENT_GENERIC, offset=0):
        link = Link(port + offset, fmt, tx_flags, rx_flags)
        links.append(link)
        return link

    yield make
    for link in links:
        link.close()


@pytest.fixture
def link(link_factory):
    return link_factory()
