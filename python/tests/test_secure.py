# SPDX-License-Identifier: BSD-2-Clause
"""SRTP with keys from bytes, and ZRTP run while the streams are created."""
import threading

import pytest

import quorix

KEY = bytes(range(16))
SALT = bytes(range(100, 114))
SRTP_USER = quorix.RCE_SRTP | quorix.RCE_SRTP_KMNGMNT_USER


@pytest.fixture(autouse=True)
def crypto_build():
    with quorix.Context() as ctx:
        if not ctx.crypto_enabled:
            pytest.skip("the library is built without crypto")


def test_srtp_round_trip_and_sdp_keys(link_factory):
    link = link_factory(tx_flags=SRTP_USER | quorix.RCE_FRAGMENT_GENERIC, rx_flags=SRTP_USER | quorix.RCE_FRAGMENT_GENERIC)
    link.rx.add_srtp_ctx(KEY, SALT)
    link.tx.add_srtp_ctx(KEY, SALT)
    link.tx.push_frame(b"secret" * 500)
    assert bytes(link.rx.pull_frame(2000).payload) == b"secret" * 500
    with pytest.raises(quorix.QuorixError) as e:
        link.tx.write_sdp(include_keys=True)  # counter mode needs the RFC 3711 authentication flags
    assert e.value.error_code == quorix.ErrorCode.RTP_NOT_SUPPORTED


@pytest.mark.parametrize("flags,key,salt", [
    (0, b"k" * 15, SALT),
    (0, KEY, b"s" * 12),
    (quorix.RCE_SRTP_KEYSIZE_256, KEY, SALT),
    (quorix.RCE_SRTP_AES_GCM, KEY, SALT),
], ids=["short-key", "short-salt", "256-needs-32", "gcm-needs-12"])
def test_srtp_key_lengths_are_checked(link_factory, flags, key, salt):
    link = link_factory(tx_flags=SRTP_USER | flags, rx_flags=SRTP_USER | flags)
    with pytest.raises(ValueError):
        link.tx.add_srtp_ctx(key, salt)


def test_gcm_keys_write_a_crypto_line(link_factory):
    flags = SRTP_USER | quorix.RCE_SRTP_AES_GCM
    link = link_factory(tx_flags=flags, rx_flags=flags)
    link.tx.add_srtp_ctx(KEY, SALT[:12])
    assert "a=crypto:" in link.tx.write_sdp(include_keys=True)
    assert "a=crypto:" not in link.tx.write_sdp()


def test_zrtp_exchange_during_create_stream(port):
    flags = quorix.RCE_SRTP | quorix.RCE_SRTP_KMNGMNT_ZRTP | quorix.RCE_ZRTP_DIFFIE_HELLMAN_MODE
    streams = {}
    with quorix.Context() as a, quorix.Context() as b:
        sa = a.create_session("127.0.0.1")
        sb = b.create_session("127.0.0.1")
        # each side blocks in create_stream until the other answers: both run at once
        t = threading.Thread(target=lambda: streams.update(
            b=sb.create_stream(port + 2, port, quorix.RTP_FORMAT_GENERIC, flags)))
        t.start()
        streams["a"] = sa.create_stream(port, port + 2, quorix.RTP_FORMAT_GENERIC, flags)
        t.join(30)
        assert not t.is_alive()
        streams["a"].push_frame(b"agreed")
        assert bytes(streams["b"].pull_frame(2000).payload) == b"agreed"
