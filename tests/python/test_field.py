"""The python-can interface where adapters really live: adapters that go
away, shutdowns from another thread, identifiers no adapter carries, forked
children and settings from shared configuration files."""
import logging
import math
import os
import pty
import subprocess
import sys
import threading
import time
import tty

import can
import pytest

import zarazoz232_can
from conftest import frame, start_can_logger


class ScriptedAdapter:
    """An adapter of the test's own on a pseudo-terminal: answers U with U,
    then sends its script once."""

    def __init__(self, script: bytes):
        self.master, slave = pty.openpty()
        tty.setraw(slave)
        self.device = os.ttyname(slave)
        self.slave = slave
        self.script = script
        self.stop = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        import select
        while not self.stop:
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                continue
            try:
                got = os.read(self.master, 4096)
            except OSError:
                return
            if b"U" in got:
                os.write(self.master, b"U" + self.script)
                self.script = b""

    def close(self):
        self.stop = True
        self.thread.join()
        os.close(self.master)
        os.close(self.slave)


@pytest.fixture
def scripted(com1):
    started = []

    def start(script: bytes):
        a = ScriptedAdapter(script)
        com1(a.device)
        started.append(a)
        return a

    yield start
    for a in started:
        a.close()


# ---- A vanished adapter

@pytest.mark.parametrize("timeout", [None, 3.0, math.inf])
def test_recv_raises_naming_the_port_when_the_adapter_vanishes(loopback, timeout):
    with can.Bus(interface="zarazoz232", channel="COM1") as bus:
        outcome = []

        def wait():
            started = time.monotonic(), time.process_time()
            try:
                bus.recv(timeout=timeout)
                outcome.append("returned")
            except can.CanOperationError as e:
                outcome.append(e)
            outcome.append((time.monotonic() - started[0], time.process_time() - started[1]))

        waiting = threading.Thread(target=wait)
        waiting.start()
        time.sleep(0.2)
        vanished = time.monotonic()
        loopback.close()
        waiting.join(timeout=5)
        assert not waiting.is_alive()
        error, (_, cpu) = outcome
        assert isinstance(error, can.CanOperationError), error
        assert str(error) == f"COM1 ({loopback.device}): the port failed: the device went away"
        # Not timing goals: a recv that did not ask would wait its whole time-out, or spin.
        assert time.monotonic() - vanished < 2.0
        assert cpu < 0.5
        assert bus.state == can.BusState.ERROR
        with pytest.raises(can.CanOperationError, match="the device went away"):
            bus.send(frame(0x1))


def test_a_notifier_is_told_of_the_vanished_adapter(loopback):
    errors = []

    class Listener(can.Listener):
        def on_message_received(self, msg):
            pass

        def on_error(self, exc):
            errors.append(exc)

    with can.Bus(interface="zarazoz232", channel="COM1") as bus:
        notifier = can.Notifier(bus, [Listener()], timeout=0.1)
        time.sleep(0.2)
        loopback.close()
        deadline = time.monotonic() + 5
        while not errors and time.monotonic() < deadline:
            time.sleep(0.05)
        notifier.stop()
    assert errors and "the device went away" in str(errors[0])


def test_can_logger_ends_with_the_message_when_the_adapter_vanishes(loopback, tmp_path):
    logger = start_can_logger(tmp_path / "bus.log")
    try:
        loopback.close()
        _, errors = logger.communicate(timeout=10)
    finally:
        if logger.poll() is None:
            logger.kill()
            logger.communicate()
    assert logger.returncode != 0
    assert errors.strip().endswith(f"COM1 ({loopback.device}): the port failed: the device went away"), errors


# ---- Shutdown from another thread

@pytest.mark.parametrize("timeout", [10.0, None])
def test_shutdown_does_not_wait_out_another_threads_recv(loopback, timeout):
    bus = can.Bus(interface="zarazoz232", channel="COM1")
    waiting = threading.Thread(target=lambda: pytest.raises(can.CanOperationError, bus.recv, timeout))
    waiting.start()
    time.sleep(0.2)
    started = time.monotonic()
    bus.shutdown()
    took = time.monotonic() - started
    waiting.join(timeout=5)
    assert not waiting.is_alive()
    # Not a timing goal: a shutdown that waited would take the recv's 10 s.
    assert took < 2.0


# ---- Identifiers no adapter carries

@pytest.mark.parametrize("identifier", [-1, -0x7FF, 1.5])
def test_identifiers_that_are_no_can_identifier_are_refused_and_nothing_goes_out(loopback, identifier):
    with can.Bus(interface="zarazoz232", channel="COM1") as bus:
        message = frame(0x123, b"\x01")
        message.arbitration_id = identifier
        with pytest.raises(can.CanOperationError, match="a CAN identifier is a whole number from 0"):
            bus.send(message)
        assert bus.recv(timeout=0.2) is None
    assert "frames received 0" in loopback.stop()


def test_a_line_with_an_identifier_above_7ff_is_never_delivered(scripted):
    # Identifier 800, its checksum right: no line an 11-bit adapter sends.
    scripted(b":0108000011E6\r:0201230011AA1F\r")
    with can.Bus(interface="zarazoz232", channel="COM1") as bus:
        got = bus.recv(timeout=2.0)
        assert got is not None and got.arbitration_id == 0x123 and bytes(got.data) == b"\x11\xaa"
        assert bus.refused_lines == 1


def _record(length_field: int, identifier: int, data: bytes) -> bytes:
    """A record line with the length it says and the bytes it has, its
    checksum right for both."""
    body = bytes([length_field, identifier >> 8, identifier & 0xFF, 0]) + data
    return b":" + (body + bytes([-sum(body) & 0xFF])).hex().upper().encode() + b"\r"


def test_every_line_the_module_refuses_is_counted(scripted):
    refused = [
        _record(9, 0x123, bytes(9)),         # more than 8 data bytes
        _record(15, 0x123, bytes(15)),
        _record(255, 0x123, b"\x11\x22"),    # a length the line does not have
        b":0201\r",                          # a short line
        b":0201230011AA00\r",                # its checksum fails
        b":0108000011E6\r",                  # an identifier above 7FF
    ]
    scripted(b"".join(refused) + b":0201230011AA1F\r")
    with can.Bus(interface="zarazoz232", channel="COM1") as bus:
        got = bus.recv(timeout=3.0)
        assert got is not None and got.arbitration_id == 0x123 and bytes(got.data) == b"\x11\xaa"
        assert bus.refused_lines == len(refused)
        # A plain time-out refuses nothing.
        assert bus.recv(timeout=0.3) is None
        assert bus.refused_lines == len(refused)


# ---- A forked child

def test_a_forked_childs_exit_leaves_the_parents_bus_working(loopback):
    script = """
import os, sys, can
bus = can.Bus(interface="zarazoz232", channel="COM1")
child = os.fork()
if child == 0:
    sys.exit(0)
os.waitpid(child, 0)
bus.send(can.Message(arbitration_id=0x42, data=b"\\x01", is_extended_id=False))
got = bus.recv(timeout=2.0)
print(hex(got.arbitration_id) if got else "nothing")
bus.shutdown()
"""
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert run.stdout.strip() == "0x42", run.stderr


# ---- Settings

def test_a_checksum_setting_that_is_neither_1_nor_0_is_said_by_the_bus(loopback, monkeypatch, capfd):
    monkeypatch.setenv("ZARAZOZ232_VERIFY_CHECKSUM", "yes")
    with pytest.warns(UserWarning, match="ZARAZOZ232_VERIFY_CHECKSUM is 1, or 0 or empty, not 'yes'"):
        bus = can.Bus(interface="zarazoz232", channel="COM1")
    bus.shutdown()
    # And only by the bus: the module writes nothing on the process's descriptors.
    assert capfd.readouterr().err == ""


def test_settings_of_other_interfaces_are_named_as_having_no_effect(loopback, caplog):
    caplog.set_level(logging.WARNING, logger="can.zarazoz232")
    with pytest.warns(UserWarning) as warned:
        with can.Bus(interface="zarazoz232", channel="COM1", bitrate=500000, receive_own_messages=True):
            pass
    said = [str(w.message) for w in warned]
    assert any(s.startswith("bitrate=500000 has no effect: the adapter's CAN bit rate is set on the adapter")
               for s in said), said
    assert any(s.startswith("receive_own_messages=True has no effect") for s in said), said
    assert sum("has no effect" in r.getMessage() for r in caplog.records) == 2


@pytest.mark.parametrize("baud", [0, 2 ** 32, 2 ** 32 + 115200, -1, "fast", 1.5])
def test_a_baud_rate_outside_what_the_line_setting_holds_is_refused(loopback, baud):
    with pytest.raises(can.CanInitializationError, match="the baud rate is a whole number from 1 to 4294967295"):
        can.Bus(interface="zarazoz232", channel="COM1", tty_baudrate=baud)


def test_the_old_baud_rate_name_is_deprecated_but_works(loopback):
    with pytest.warns(DeprecationWarning):
        with can.Bus(interface="zarazoz232", channel="COM1", ttyBaudrate="115200") as bus:
            bus.send(frame(0x77))
            assert bus.recv(timeout=2.0).arbitration_id == 0x77


def test_recv_with_an_endless_timeout_waits_for_the_frame(loopback):
    with can.Bus(interface="zarazoz232", channel="COM1") as bus:
        threading.Timer(0.3, lambda: bus.send(frame(0x66))).start()
        assert bus.recv(timeout=math.inf).arbitration_id == 0x66


# ---- Channels as users write them

def test_channels_as_device_paths_and_selectors_written_as_text(adapter, monkeypatch):
    for key in [k for k in os.environ if k.startswith("DEVO232_COM")]:
        monkeypatch.delenv(key)
    emulator = adapter()
    with can.Bus(interface="zarazoz232", channel=emulator.device) as bus:
        bus.send(frame(0x10))
        assert bus.recv(timeout=2.0).arbitration_id == 0x10
    assert os.environ["DEVO232_COM1"] == emulator.device
    other = adapter()
    monkeypatch.setenv("DEVO232_COM1", "/nonexistent/tty")
    with can.Bus(interface="zarazoz232", channel=other.device) as bus:  # COM1 is taken: the next free one
        bus.send(frame(0x11))
        assert bus.recv(timeout=2.0).arbitration_id == 0x11
    assert os.environ["DEVO232_COM2"] == other.device
    with can.Bus(interface="zarazoz232", channel="6") as bus:  # selector 6 is COM2
        bus.send(frame(0x12))
        assert bus.recv(timeout=2.0).arbitration_id == 0x12


def test_detect_available_configs_lists_mapped_ports_and_serial_devices(monkeypatch):
    for key in [k for k in os.environ if k.startswith("DEVO232_COM")]:
        monkeypatch.delenv(key)
    monkeypatch.setenv("DEVO232_COM3", "/dev/null")
    monkeypatch.setenv("DEVO232_COM12", "/dev/null")
    configs = can.detect_available_configs("zarazoz232")
    assert configs[:2] == [{"interface": "zarazoz232", "channel": "COM3"},
                           {"interface": "zarazoz232", "channel": "COM12"}]
    for c in configs[2:]:
        assert c["interface"] == "zarazoz232"
        assert c["channel"].startswith("/dev/") and os.path.exists(c["channel"])


# ---- Noise on the line, buses dropped, odd time-outs, python-can's tools

def test_a_line_whose_checksum_fails_is_refused_unless_the_check_is_off(scripted, monkeypatch):
    # One good line, one with a wrong checksum, one of record type 01.
    script = b":0201230011AA1F\r:0201240011AA1F\r:0201250111AA1C\r:0201260011AA1C\r"
    monkeypatch.delenv("ZARAZOZ232_VERIFY_CHECKSUM", raising=False)
    scripted(script)
    with can.Bus(interface="zarazoz232", channel="COM1") as bus:
        got = [bus.recv(timeout=0.5) for _ in range(3)]
    assert [m.arbitration_id for m in got if m] == [0x123, 0x126]
    scripted(script)
    with can.Bus(interface="zarazoz232", channel="COM1", verify_checksum=False) as bus:
        # The module read the setting at Open; the process's environment is as it was.
        assert "ZARAZOZ232_VERIFY_CHECKSUM" not in os.environ
        got = [bus.recv(timeout=0.5) for _ in range(4)]
    assert [m.arbitration_id for m in got if m] == [0x123, 0x124, 0x125, 0x126]


def test_a_bus_dropped_without_shutdown_gives_the_port_back_when_collected(loopback):
    import gc
    bus = can.Bus(interface="zarazoz232", channel="COM1")
    bus.send(frame(0x123, b"\x01"))
    del bus
    gc.collect()
    # The port is free for this process and for every other program.
    with can.Bus(interface="zarazoz232", channel="COM1") as again:
        again.send(frame(0x124, b"\x02"))
        assert again.recv(timeout=2.0).arbitration_id == 0x124
    assert loopback.stop().startswith("handshakes 2,")


def test_a_time_out_that_is_no_number_is_refused_naming_it(loopback):
    with can.Bus(interface="zarazoz232", channel="COM1") as bus:
        with pytest.raises(ValueError, match="timeout=nan"):
            bus.recv(timeout=float("nan"))


def test_what_python_cans_own_tools_pass_is_taken_without_a_warning(loopback, recwarn):
    with can.Bus(interface="zarazoz232", channel="COM1", single_handle=True):
        pass
    assert not [w for w in recwarn if "has no effect" in str(w.message)]


def test_a_frame_python_can_made_29_bit_says_so(loopback):
    with can.Bus(interface="zarazoz232", channel="COM1") as bus:
        with pytest.raises(can.CanOperationError, match=r"unless is_extended_id=False"):
            bus.send(can.Message(arbitration_id=0x123, data=b"\x11"))


def test_a_module_that_cannot_be_loaded_names_the_setting(monkeypatch, tmp_path):
    monkeypatch.setenv("ZARAZOZ232_LIBRARY", str(tmp_path / "libZARAZOZ232.so"))
    with pytest.raises(can.CanInitializationError, match="ZARAZOZ232_LIBRARY"):
        can.Bus(interface="zarazoz232", channel="COM1")
