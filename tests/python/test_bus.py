"""The python-can interface against the emulator on a pseudo-terminal,
through the installed layout."""
import errno
import fcntl
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

import can
import pytest

import zarazoz232_can
from conftest import frame, start_can_logger


def _project_version() -> str:
    return (pathlib.Path(__file__).resolve().parents[2] / "VERSION").read_text().strip()


def test_python_can_finds_the_interface_by_name():
    assert "zarazoz232" in can.interfaces.VALID_INTERFACES
    assert zarazoz232_can.find_module_library().startswith(os.environ["PYTHONPATH"].split(os.pathsep)[0].rsplit("/lib/", 1)[0])


def test_the_module_is_never_looked_for_through_the_current_directory(monkeypatch, tmp_path):
    from zarazoz232_can import _install
    monkeypatch.setattr(_install, "LIBRARY_DIR", None)  # as installed by pip
    monkeypatch.setenv("LD_LIBRARY_PATH", ":lib")
    with pytest.raises(can.CanInitializationError, match="set ZARAZOZ232_LIBRARY"):
        zarazoz232_can.find_module_library()
    (tmp_path / "libZARAZOZ232.so").write_bytes(b"")
    monkeypatch.setenv("LD_LIBRARY_PATH", f":{tmp_path}")
    assert zarazoz232_can.find_module_library() == str(tmp_path / "libZARAZOZ232.so")
    monkeypatch.delenv("LD_LIBRARY_PATH")
    assert zarazoz232_can.find_module_library() == "libZARAZOZ232.so"
    monkeypatch.setenv("ZARAZOZ232_LIBRARY", "/opt/x/libZARAZOZ232.so")
    assert zarazoz232_can.find_module_library() == "/opt/x/libZARAZOZ232.so"


@pytest.mark.parametrize("length", range(9))  # 6 bytes and more take the text object's long form
def test_frames_round_trip_unchanged(loopback, length):
    with can.Bus(interface="zarazoz232", channel="COM1") as bus:
        sent = frame(0x7FF - length, bytes((0xA5 + i) & 0xFF for i in range(length)))
        bus.send(sent)
        got = bus.recv(timeout=2.0)
    assert got is not None
    assert (got.arbitration_id, got.dlc, bytes(got.data)) == (sent.arbitration_id, length, bytes(sent.data))
    assert got.is_rx and not got.is_extended_id and got.channel == "COM1"
    assert abs(got.timestamp - time.time()) < 5


def test_channel_forms_and_the_old_baud_rate_name(loopback):
    with can.Bus(interface="zarazoz232", channel=5, ttyBaudrate=57600) as bus:
        bus.send(frame(0x123, b"\x11"))
        assert bus.recv(timeout=2.0).arbitration_id == 0x123


def test_recv_times_out_with_none_after_its_timeout(loopback):
    with can.Bus(interface="zarazoz232", channel="COM1") as bus:
        start = time.monotonic()
        assert bus.recv(timeout=0.2) is None
        assert time.monotonic() - start >= 0.2
        # A time-out shorter than a wait slice (0.1 s) waits only itself:
        # ten of 20 ms take about 0.2 s, not ten slices.
        start = time.monotonic()
        for _ in range(10):
            assert bus.recv(timeout=0.02) is None
        took = time.monotonic() - start
        assert 0.2 <= took < 0.7, took


def test_recv_waits_through_filtered_frames_and_logs_what_it_hands_out(loopback, caplog):
    with can.Bus(interface="zarazoz232", channel="COM1", can_filters=[{"can_id": 0x321, "can_mask": 0x7FF}]) as bus:
        bus.send(frame(0x123, b"\x01"))  # echoed, and filtered out
        start = time.monotonic()
        assert bus.recv(timeout=0.3) is None
        assert time.monotonic() - start >= 0.3
        later = threading.Timer(0.3, bus.send, [frame(0x321, b"\x02")])
        later.start()
        with caplog.at_level(bus.RECV_LOGGING_LEVEL, logger="can.bus"):
            got = bus.recv()  # for ever
        later.join()
    assert (got.arbitration_id, bytes(got.data)) == (0x321, b"\x02")
    assert [r.getMessage() for r in caplog.records if r.name == "can.bus"] == [f"Received: {got}"]

def test_software_filters(adapter, com1, tmp_path):
    feed = tmp_path / "mixed.txt"
    feed.write_text("200#01\n123#02\n450#03\n123#04\n7FF#05\n")
    com1(adapter("--feed", str(feed)).device)
    with can.Bus(interface="zarazoz232", channel="COM1",
                 can_filters=[{"can_id": 0x123, "can_mask": 0x7FF}]) as bus:
        got = [bus.recv(timeout=2.0) for _ in range(2)]
        assert [bytes(m.data) for m in got] == [b"\x02", b"\x04"]
        bus.set_filters([{"can_id": 0x700, "can_mask": 0x700}])
        assert bus.recv(timeout=2.0).arbitration_id == 0x7FF


@pytest.mark.parametrize("message, reason", [
    (can.Message(arbitration_id=0x12345678, is_extended_id=True), "29-bit identifier"),
    (can.Message(arbitration_id=0x123, is_extended_id=False, is_remote_frame=True), "remote frame"),
    (can.Message(arbitration_id=0x123, is_extended_id=False, is_error_frame=True), "error frame"),
    (can.Message(arbitration_id=0x123, is_extended_id=False, is_fd=True, data=bytes(12)), "CAN FD"),
    (can.Message(arbitration_id=0x800, is_extended_id=False), "identifier above 7FF"),
])
def test_frames_the_adapter_cannot_carry_are_refused(loopback, message, reason):
    with can.Bus(interface="zarazoz232", channel="COM1") as bus:
        with pytest.raises(can.CanOperationError, match=reason):
            bus.send(message)


def test_one_bus_per_process(loopback):
    first = can.Bus(interface="zarazoz232", channel="COM1")
    with pytest.raises(can.CanInitializationError, match="already open"):
        can.Bus(interface="zarazoz232", channel="COM1")
    first.shutdown()
    second = can.Bus(interface="zarazoz232", channel="COM1")
    first.shutdown()  # again: leaves the new bus alone
    second.send(frame(0x321, b"\x01"))
    assert second.recv(timeout=2.0).arbitration_id == 0x321
    second.shutdown()


def test_a_failed_open_names_the_cause_and_leaves_nothing_open(adapter, com1, monkeypatch):
    com1(adapter("--handshake", "none").device)
    with pytest.raises(can.CanInitializationError, match="did not answer the handshake"):
        can.Bus(interface="zarazoz232", channel="COM1")
    monkeypatch.setenv("DEVO232_COM1", "/nonexistent/tty")
    with pytest.raises(can.CanInitializationError, match=re.escape(os.strerror(errno.ENOENT))):
        can.Bus(interface="zarazoz232", channel="COM1")
    monkeypatch.setenv("DEVO232_COM1", "/dev/null")
    with pytest.raises(can.CanInitializationError, match="not a serial device"):
        can.Bus(interface="zarazoz232", channel="COM1")
    held = adapter().device
    com1(held)
    with open(held, "rb") as other:
        fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)
        with pytest.raises(can.CanInitializationError, match="in use by another program"):
            can.Bus(interface="zarazoz232", channel="COM1")
    com1(adapter().device)
    with can.Bus(interface="zarazoz232", channel="COM1") as bus:
        bus.send(frame(0x111))
        assert bus.recv(timeout=2.0) is not None


def test_a_recv_waiting_without_end_ends_when_the_bus_is_shut_down(loopback):
    bus = can.Bus(interface="zarazoz232", channel="COM1")
    outcome = []

    def wait():
        try:
            outcome.append(bus.recv())
        except can.CanOperationError as e:
            outcome.append(e)

    waiting = threading.Thread(target=wait)
    waiting.start()
    time.sleep(0.1)
    bus.shutdown()
    waiting.join(timeout=5)
    assert not waiting.is_alive()
    assert isinstance(outcome[0], can.CanOperationError) and "shut down" in str(outcome[0])
    with pytest.raises(can.CanOperationError, match="shut down"):
        bus.send(frame(0x1))


def test_a_send_goes_out_while_another_thread_waits_in_recv(loopback):
    with can.Bus(interface="zarazoz232", channel="COM1") as bus:
        got = []
        waiting = threading.Thread(target=lambda: got.append(bus.recv(timeout=1.0)))
        waiting.start()
        time.sleep(0.1)
        bus.send(frame(0x55, b"\x55"))
        waiting.join()
        assert got[0] is not None and got[0].arbitration_id == 0x55


def test_two_threads_receiving_at_once_each_frame_reaches_one_of_them(loopback):
    # One thread is in the module's Read at a time; the other waits its turn.
    count = 2000
    with can.Bus(interface="zarazoz232", channel="COM1") as bus:
        got = [[], []]
        done = threading.Event()

        def take(into):
            while not done.is_set():
                m = bus.recv(timeout=0.05)
                if m is not None:
                    into.append(m.arbitration_id << 16 | int.from_bytes(m.data, "big"))

        readers = [threading.Thread(target=take, args=(g,)) for g in got]
        for r in readers:
            r.start()
        for i in range(count):
            bus.send(frame(i % 0x800, i.to_bytes(2, "big")))
        deadline = time.monotonic() + 30
        while len(got[0]) + len(got[1]) < count and time.monotonic() < deadline:
            time.sleep(0.05)
        done.set()
        for r in readers:
            r.join(timeout=5)
    assert sorted(got[0] + got[1]) == sorted((i % 0x800) << 16 | i for i in range(count))
    # Shared: the one that had the turn lets the other take it.
    assert min(len(got[0]), len(got[1])) > count // 10, (len(got[0]), len(got[1]))


def test_a_notifier_receives_ten_thousand_frames_while_the_main_thread_sends(loopback):
    count = 10000
    with can.Bus(interface="zarazoz232", channel="COM1") as bus:
        reader = can.BufferedReader()
        notifier = can.Notifier(bus, [reader], timeout=0.1)
        try:
            for i in range(count):
                bus.send(frame(i % 0x800, i.to_bytes(4, "big")))
            got = []
            deadline = time.monotonic() + 60
            while len(got) < count and time.monotonic() < deadline:
                m = reader.get_message(timeout=1.0)
                if m is not None:
                    got.append(m)
        finally:
            notifier.stop()
    assert len(got) == count
    assert [int.from_bytes(m.data, "big") for m in got] == list(range(count))
    assert [m.arbitration_id for m in got] == [i % 0x800 for i in range(count)]


def test_can_logger_logs_a_feed(adapter, com1, tmp_path):
    feed = tmp_path / "feed.txt"
    feed.write_text("".join(f"{i:03X}#{i:02X}\n" for i in range(1, 21)))
    com1(adapter("--feed", str(feed)).device)
    out = tmp_path / "logged.log"
    logger = start_can_logger(out)
    try:
        # The feed goes out at the handshake; the log file is written at the end.
        time.sleep(1.0)
    finally:
        logger.send_signal(signal.SIGINT)
        _, errors = logger.communicate(timeout=10)
    got = [(m.arbitration_id, bytes(m.data)) for m in can.CanutilsLogReader(str(out))]
    assert got == [(i, bytes([i])) for i in range(1, 21)], errors


def test_can_player_sends_a_log(adapter, com1, tmp_path):
    emulator = adapter()
    com1(emulator.device)
    log = tmp_path / "play.log"
    log.write_text("".join(f"(1700000000.{i:06d}) can0 {i:03X}#{i:02X}\n" for i in range(1, 11)))
    played = subprocess.run([sys.executable, "-m", "can.player", "-i", "zarazoz232", "-c", "COM1", str(log)],
                            capture_output=True, text=True, timeout=60)
    assert played.returncode == 0, played.stderr
    assert emulator.stop() == "handshakes 1, frames received 10, checksum errors 0, frames sent 10, frames dropped 0"


def test_pip_installs_the_package_in_a_venv_over_debians_python_can(tmp_path, loopback, prefix):
    """No package index: the build needs nothing but Debian's setuptools."""
    if subprocess.run([sys.executable, "-m", "pip", "--version"], capture_output=True).returncode != 0:
        pytest.skip("pip is not installed")
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    source = tmp_path / "source"
    shutil.copytree(pathlib.Path(__file__).resolve().parents[2] / "python", source)
    installed = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", str(source)],
                               capture_output=True, text=True)
    assert installed.returncode == 0, installed.stdout + installed.stderr
    # Found by the setting, as a pip install does not know where the module is.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["ZARAZOZ232_LIBRARY"] = str(next(prefix.glob("lib*/libZARAZOZ232.so")))
    script = ("import can; b = can.Bus(interface='zarazoz232', channel='COM1');"
              "b.send(can.Message(arbitration_id=0x42, data=b'\\x01', is_extended_id=False));"
              "print(hex(b.recv(2.0).arbitration_id)); b.shutdown();"
              "import zarazoz232_can; print(zarazoz232_can.__version__)")
    run = subprocess.run([python, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert run.stdout.split() == ["0x42", _project_version()], run.stderr


def test_pip_uninstalls_what_the_build_installed(tmp_path, prefix):
    """The build's install carries a RECORD: pip takes it all away again."""
    if subprocess.run([sys.executable, "-m", "pip", "--version"], capture_output=True).returncode != 0:
        pytest.skip("pip is not installed")
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    site = next(venv.glob("lib/python3*/site-packages"))
    installed = next(prefix.glob("lib/python3/dist-packages"))
    names = ["zarazoz232_can", next(installed.glob("python_can_zarazoz232-*.dist-info")).name]
    for name in names:
        shutil.copytree(installed / name, site / name, ignore=shutil.ignore_patterns("__pycache__"))
    # Only the copy in the venv is to be seen, never the one the tests import.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    removed = subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "uninstall", "-y", "python-can-zarazoz232"],
                             env=env, capture_output=True, text=True, timeout=120)
    assert removed.returncode == 0, removed.stdout + removed.stderr
    assert [name for name in names if (site / name).exists()] == []


def test_the_packages_names_and_numbers_are_those_of_the_header(prefix):
    """The installed package has them from the build; a package installed on
    its own carries the same, for this platform."""
    import importlib.util
    import re
    header = (pathlib.Path(__file__).resolve().parents[2] / "include" / "zarazoz232.h").read_text()
    offset = int(re.search(r"#define ZARAZOZ_SELECTOR_OFFSET (\d+)", header).group(1))
    highest = int(re.search(r"#define ZARAZOZ_HIGHEST_COM_NUMBER (\d+)", header).group(1))
    posix = re.search(r'#else\n#define ZARAZOZ_MODULE_FILE "([^"]+)"\n#define ZARAZOZ_SERIAL_LIBRARY_FILE "([^"]+)"',
                      header).groups()
    from zarazoz232_can import _install as installed
    found = importlib.util.spec_from_file_location(
        "source_install", pathlib.Path(__file__).resolve().parents[2] / "python" / "zarazoz232_can" / "_install.py")
    source = importlib.util.module_from_spec(found)
    found.loader.exec_module(source)
    for values in (installed, source):
        assert (values.MODULE_FILE, values.SERIAL_LIBRARY_FILE, values.SELECTOR_OFFSET,
                values.HIGHEST_COM_NUMBER) == (*posix, offset, highest)
    assert installed.LIBRARY_DIR is not None and source.LIBRARY_DIR is None
    assert zarazoz232_can.__version__ == installed.VERSION == _project_version()
