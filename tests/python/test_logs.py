"""Logs written by other tools go through the emulator and come back through
the host tool's dump -L as python-can reads the original."""
import shutil
import subprocess

import can
import pytest

from conftest import run_tool

FRAMES = [can.Message(timestamp=1700000000.0 + i / 100, arbitration_id=i * 0x51 % 0x800,
                      data=bytes((i + k) & 0xFF for k in range(i % 9)), is_extended_id=False)
          for i in range(40)]


def read_log(path):
    return [(m.arbitration_id, bytes(m.data)) for m in can.CanutilsLogReader(str(path))]


def round_trip(tool, adapter, log):
    """The log fed by the emulator, dumped by the tool, read by python-can."""
    expected = read_log(log)
    emulator = adapter("--feed", str(log))
    result = run_tool(tool, emulator.device, "dump", "-L", "-n", str(len(expected)))
    assert result.returncode == 0, result.stderr
    dumped = log.with_suffix(".dumped.log")
    dumped.write_text(result.stdout)
    return expected, read_log(dumped)


def test_a_python_can_log_with_direction_fields(tool, adapter, tmp_path):
    log = tmp_path / "python-can.log"
    writer = can.CanutilsLogWriter(str(log), channel="can0")
    for i, m in enumerate(FRAMES):
        m.is_rx = i % 2 == 0  # both direction fields, R and T
        writer.on_message_received(m)
    writer.stop()
    assert " R\n" in log.read_text() and " T\n" in log.read_text()
    expected, got = round_trip(tool, adapter, log)
    assert len(expected) == len(FRAMES)
    assert got == expected


@pytest.mark.skipif(shutil.which("asc2log") is None, reason="can-utils is not installed")
def test_an_asc2log_log_made_from_an_asc_file(tool, adapter, tmp_path):
    asc = tmp_path / "bus.asc"
    writer = can.ASCWriter(str(asc), channel=1)
    for m in FRAMES:
        m.channel = 0
        writer.on_message_received(m)
    writer.stop()
    log = tmp_path / "bus.log"
    subprocess.run(["asc2log", "-I", str(asc), "-O", str(log)], check=True, capture_output=True)
    expected, got = round_trip(tool, adapter, log)
    assert len(expected) == len(FRAMES)
    assert got == expected


def test_dump_output_is_read_by_can_utils(tool, adapter, tmp_path):
    """log2asc takes what dump -L writes."""
    if shutil.which("log2asc") is None:
        pytest.skip("can-utils is not installed")
    log = tmp_path / "frames.txt"
    log.write_text("123#11AA\n7DF#0201\n")
    emulator = adapter("--feed", str(log))
    result = run_tool(tool, emulator.device, "dump", "-L", "-n", "2")
    dumped = tmp_path / "dumped.log"
    dumped.write_text(result.stdout)
    asc = subprocess.run(["log2asc", "-I", str(dumped), "COM1"], check=True, capture_output=True, text=True).stdout
    assert "123" in asc and "11 AA" in asc and "7DF" in asc
