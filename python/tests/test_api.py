# SPDX-License-Identifier: BSD-2-Clause
"""The module's names, its errors and its refusals of bad input."""
import enum

import pytest

import quorix

APP_URI = "urn:example:python-test"


def test_cpp_names_are_module_attributes_and_enum_members():
    assert quorix.RTP_FORMAT_H265 is quorix.Format.RTP_FORMAT_H265 and quorix.RTP_FORMAT_H265 == 107
    assert quorix.RCE_RTCP is quorix.StreamFlags.RCE_RTCP and quorix.RCE_RTCP == 1 << 13
    assert quorix.RCC_MTU_SIZE is quorix.ConfigKey.RCC_MTU_SIZE and quorix.RCC_MTU_SIZE == 7
    assert quorix.RTP_COPY is quorix.RtpFlags.RTP_COPY
    assert quorix.RTP_TIMEOUT == quorix.ErrorCode.RTP_TIMEOUT == -12
    assert issubclass(quorix.StreamFlags, enum.IntFlag) and issubclass(quorix.RtpFlags, enum.IntFlag)
    assert issubclass(quorix.ConfigKey, enum.IntEnum) and issubclass(quorix.Format, enum.IntEnum)
    both = quorix.RCE_RECEIVE_ONLY | quorix.RCE_RTCP
    assert isinstance(both, quorix.StreamFlags) and both == (1 << 2) | (1 << 13)


def test_error_carries_code_and_text(link):
    with pytest.raises(quorix.QuorixError) as e:
        link.tx.configure_ctx(quorix.RCC_MTU_SIZE, 10)
    assert e.value.error_code == quorix.ErrorCode.RTP_INVALID_VALUE
    assert e.value.error_string == quorix.error_string(quorix.RTP_INVALID_VALUE)
    assert "RTP_INVALID_VALUE" in str(e.value)


def test_both_forms_of_create_session_and_create_stream(port):
    with quorix.Context() as ctx:
        rx = ctx.create_session("127.0.0.1", "127.0.0.1").create_stream(port, port + 2, quorix.RTP_FORMAT_GENERIC, 0)
        tx = ctx.create_session("127.0.0.1").create_stream(port + 2, port, quorix.RTP_FORMAT_GENERIC, 0)
        only = ctx.create_session("127.0.0.1").create_stream(port + 8, quorix.RTP_FORMAT_GENERIC,
                                                             flags=quorix.RCE_RECEIVE_ONLY)
        tx.push_frame(b"x")
        assert bytes(rx.pull_frame(2000).payload) == b"x"
        assert only.pull_frame(0) is None


def test_configuration_round_trip(link):
    link.tx.configure_ctx(quorix.RCC_MTU_SIZE, 1200)
    assert link.tx.get_configuration_value(quorix.RCC_MTU_SIZE) == 1200
    link.tx.configure_ctx(quorix.RCC_SSRC, 0xFFFFFFF0)
    assert link.tx.get_configuration_value(quorix.RCC_SSRC) == 0xFFFFFFF0


@pytest.mark.parametrize("call,error", [
    (lambda ln: ln.tx.push_frame("text"), TypeError),
    (lambda ln: ln.tx.push_frame(12), TypeError),
    (lambda ln: ln.tx.push_frame(b"x", flags=-1), ValueError),
    (lambda ln: ln.tx.push_frame(b"x", flags="1"), TypeError),
    (lambda ln: ln.tx.push_frame(b"x", ts=-1), ValueError),
    (lambda ln: ln.tx.push_frame(b"x", ts=1 << 32), ValueError),
    (lambda ln: ln.tx.push_frame(b"x", ts=1, ntp_ts=-1), ValueError),
    (lambda ln: ln.tx.push_frame(b"x", ntp_ts=5), ValueError),
    (lambda ln: ln.tx.push_frame(b""), quorix.QuorixError),
    (lambda ln: ln.tx.push_frame(__import__("numpy").zeros((4, 4), "u1")[:, 1]), TypeError),
    (lambda ln: ln.rx.pull_frame(-1), ValueError),
    (lambda ln: ln.rx.pull_frame(1.5), TypeError),
    (lambda ln: ln.rx.pull_frame(1 << 40), ValueError),
    (lambda ln: ln.tx.pull_frame(0), quorix.QuorixError),  # send-only
    (lambda ln: ln.rx.push_frame(b"x"), quorix.QuorixError),  # receive-only
    (lambda ln: ln.rx.install_receive_hook(5), TypeError),
    (lambda ln: ln.tx.install_key_picture_request_hook(5), TypeError),
    (lambda ln: ln.tx.install_key_picture_request_hook(print), quorix.QuorixError),  # no RCE_NACK, RCE_RTCP
    (lambda ln: ln.rx.request_key_picture(), quorix.QuorixError),
    (lambda ln: ln.tx.configure_ctx(quorix.RCC_MTU_SIZE, 1 << 70), ValueError),
    (lambda ln: ln.tx.configure_ctx(-3, 1), ValueError),
    (lambda ln: ln.tx.configure_ctx(quorix.RCC_LAST, 1), quorix.QuorixError),
    (lambda ln: ln.tx.get_configuration_value(quorix.RCC_LAST), quorix.QuorixError),
    (lambda ln: ln.tx.add_srtp_ctx(b"k" * 16, b"s" * 14), quorix.QuorixError),  # no RCE_SRTP
    (lambda ln: ln.tx.add_srtp_ctx("k" * 16, b"s" * 14), TypeError),
    (lambda ln: ln.tx_ctx.create_session("127.0.0.1").destroy_stream(ln.tx), quorix.QuorixError),
    (lambda ln: ln.tx.close(timeout=-1), ValueError),
    (lambda ln: ln.tx.close(timeout=float("nan")), ValueError),
    (lambda ln: ln.tx.close(timeout=1e300), ValueError),
    (lambda ln: ln.tx.close(timeout="1"), TypeError),
    (lambda ln: ln.rx.close(timeout=float("inf")), ValueError),
    (lambda ln: ln.tx.register_extension(0, APP_URI, 4), ValueError),
    (lambda ln: ln.tx.register_extension(15, APP_URI, 4), quorix.QuorixError),  # one-byte IDs end at 14
    (lambda ln: ln.tx.register_extension(3, APP_URI, 256, form=quorix.extension_form.two_byte), ValueError),
    (lambda ln: ln.tx.register_extension(3, APP_URI, 4, form=2), ValueError),
    (lambda ln: ln.tx.register_extension(3, APP_URI, placement=quorix.extension_placement.every_packet), TypeError),
    (lambda ln: ln.tx.register_extension(3, "urn:example:unknown-built-in"), quorix.QuorixError),
    (lambda ln: ln.tx.register_extension("3", APP_URI, 4), TypeError),
    (lambda ln: (ln.tx.register_extension(3, APP_URI, 4), ln.tx.push_frame(b"x", extensions={3: b"abc"})),
     quorix.QuorixError),  # not the registered length
    (lambda ln: ln.tx.push_frame(b"x", extensions={3: 7}), TypeError),
    (lambda ln: ln.tx.push_frame(b"x", extensions={256: b"abcd"}), ValueError),
    (lambda ln: ln.tx.push_frame(b"x", extensions=b"\x03abcd"), TypeError),
    (lambda ln: ln.tx.push_frame(b"x", extensions=[[3, b"abcd"]]), TypeError),
    (lambda ln: ln.tx_ctx.create_session(""), ValueError),
    (lambda ln: ln.tx_ctx.create_session(5), TypeError),
    (lambda ln: ln.tx_ctx.create_session("127.0.0.1").create_stream(70000, quorix.RTP_FORMAT_GENERIC, 0), ValueError),
    (lambda ln: ln.tx_ctx.create_session("127.0.0.1").create_stream(-1, 5, quorix.RTP_FORMAT_GENERIC, 0), ValueError),
    (lambda ln: ln.tx_ctx.create_session("127.0.0.1").create_stream(True, quorix.RTP_FORMAT_GENERIC, 0), TypeError),
    (lambda ln: ln.tx_ctx.create_session("127.0.0.1").create_stream(1, 2, 3, 4, 5), TypeError),
    (lambda ln: ln.tx_ctx.create_session("127.0.0.1").create_stream(
        5000, quorix.RTP_FORMAT_GENERIC, quorix.RCE_SEND_ONLY | quorix.RCE_RECEIVE_ONLY), quorix.QuorixError),
], ids=lambda v: getattr(v, "__name__", ""))
def test_bad_input_raises(link, call, error):
    with pytest.raises(error):
        call(link)
    # and the stream still works
    link.tx.push_frame(b"ok")
    assert bytes(link.rx.pull_frame(2000).payload) == b"ok"


def test_stats_are_dataclasses_with_sub_records(link):
    link.tx.push_frame(b"z" * 3000)
    assert link.rx.pull_frame(2000) is not None
    stats = link.tx.get_stats()
    assert isinstance(stats, quorix.StreamStats)
    assert stats.ssrc == link.tx.ssrc and stats.packets_sent >= 3 and stats.octets_sent >= 3000
    assert isinstance(stats.security, quorix.SecurityStats) and stats.security.srtp_auth_failures == 0
    assert isinstance(stats.recovery, quorix.RecoveryStats)
    assert isinstance(stats.feedback, quorix.TransportFeedbackStats)
    assert isinstance(stats.congestion, quorix.CongestionStats)
    assert isinstance(stats.playout, quorix.PlayoutStats) and stats.playout.frames_late == 0
    assert isinstance(stats.fec, quorix.FecStats) and stats.fec.packets_rebuilt == 0


def test_transport_feedback_figures_reach_python(port):
    import time
    flags = quorix.RCE_TRANSPORT_CC | quorix.RCE_RTCP
    with quorix.Context() as ctx:
        receiver = ctx.create_session("127.0.0.1").create_stream(port, port + 2, quorix.RTP_FORMAT_GENERIC, flags)
        sender = ctx.create_session("127.0.0.1").create_stream(port + 2, port, quorix.RTP_FORMAT_GENERIC, flags)
        receiver.configure_ctx(quorix.RCC_TRANSPORT_CC_INTERVAL, 10)
        deadline = time.monotonic() + 5
        while sender.get_stats().feedback.packets_reported_received < 20 and time.monotonic() < deadline:
            sender.push_frame(b"m" * 200)
            assert receiver.pull_frame(1000) is not None
            time.sleep(0.005)
        sent, got = sender.get_stats().feedback, receiver.get_stats().feedback
        assert sent.reports_received >= 1 and sent.packets_reported_received >= 20
        assert sent.packets_reported_lost == 0 and sent.reports_sent == 0
        assert got.reports_sent >= 1 and got.reports_received == 0


def test_stats_records_follow_the_cpp_header_and_the_stub():
    import ast
    import dataclasses
    import pathlib
    import re
    root = pathlib.Path(__file__).resolve().parent.parent
    header = (root.parent / "include" / "quorix" / "stats.hh").read_text()
    stub = ast.parse((root / "quorix.pyi").read_text())
    stub_fields = {c.name: {n.target.id for n in c.body if isinstance(n, ast.AnnAssign)}
                   for c in stub.body if isinstance(c, ast.ClassDef)}
    structs = re.findall(r"^struct (\w+) \{(.*?)^\};", header, re.S | re.M)
    assert len(structs) >= 8
    for name, body in structs:
        fields = set(re.findall(r"^\s+[\w:<>]+ (\w+)(?: = [^;]+)?;", body, re.M))
        py_name = "".join(part.title() for part in name.split("_"))
        record = getattr(quorix, py_name)
        assert {f.name for f in dataclasses.fields(record)} == fields, py_name
        assert stub_fields[py_name] == fields, py_name


def test_write_sdp_names_the_destination(link, port):
    sdp = link.tx.write_sdp()
    assert f"m=audio {port} RTP/AVP 0" in sdp and "c=IN IP4 127.0.0.1" in sdp


def test_stub_and_docstrings_cover_the_module():
    import ast
    import pathlib
    stub = ast.parse((pathlib.Path(__file__).parent.parent / "quorix.pyi").read_text())
    declared = {n.name for n in stub.body if isinstance(n, (ast.ClassDef, ast.FunctionDef))}
    declared |= {n.target.id for n in stub.body if isinstance(n, ast.AnnAssign)}
    public = {name for name in dir(quorix) if not name.startswith("_")}
    assert public - declared == set()
    for cls in (quorix.Context, quorix.Session, quorix.MediaStream):
        for name in dir(cls):
            if not name.startswith("_") and callable(getattr(cls, name)):
                assert getattr(cls, name).__doc__, f"{cls.__name__}.{name}"
