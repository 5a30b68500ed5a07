"""dump -w: captures that Wireshark's own reader, tshark, takes as CAN frames."""
import os
import subprocess

import pytest

from conftest import run_tool

TSHARK = "/usr/bin/tshark"


def tshark_fields(capture_args, **kwargs):
    """Each frame as tshark decodes it: identifier, length, data."""
    run = subprocess.run([TSHARK, *capture_args, "-T", "fields", "-e", "can.id", "-e", "can.len", "-e", "data.data"],
                         capture_output=True, text=True, timeout=60, **kwargs)
    assert run.returncode == 0, run.stderr
    return [tuple(line.split("\t")) for line in run.stdout.splitlines()]


FED = "123#11AA\n7FF#\n001#0102030405060708\n456#99\n"
DECODED = [("291", "2", "11aa"), ("2047", "0", ""), ("1", "8", "0102030405060708")]


def test_a_capture_file_is_read_by_tshark_as_can_frames(adapter, tool, tmp_path):
    feed = tmp_path / "feed.txt"
    feed.write_text(FED)
    emulator = adapter("--feed", str(feed))
    capture = tmp_path / "bus.pcap"
    # As tcpdump's -w: nothing printed; filters and -n apply.
    run = run_tool(tool, emulator.device, "dump", "-w", str(capture), "-n", "3", "456~7FF")
    assert (run.returncode, run.stdout, run.stderr) == (0, "", "")
    assert tshark_fields(["-r", str(capture)]) == DECODED
    # Never replacing a file.
    again = run_tool(tool, emulator.device, "dump", "-w", str(capture), "-n", "1")
    assert again.returncode == 1
    assert again.stderr == f"zarazoz232: cannot create {capture}: {os.strerror(17)}\n"
    assert tshark_fields(["-r", str(capture)]) == DECODED


def test_a_capture_on_standard_output_is_read_live(adapter, tool, tmp_path):
    feed = tmp_path / "feed.txt"
    feed.write_text(FED)
    emulator = adapter("--feed", str(feed))
    env = dict(os.environ, DEVO232_COM1=emulator.device)
    dump = subprocess.Popen([tool, "dump", "-w", "-", "-n", "3"], stdout=subprocess.PIPE, env=env)
    assert tshark_fields(["-r", "-"], stdin=dump.stdout) == DECODED
    assert dump.wait(timeout=30) == 0


@pytest.mark.parametrize("args, said", [
    (["dump", "-w", "-", "-L"], "-w writes a capture and prints no frames: no -L, -l, -t or -a"),
    (["dump", "-w", "x.pcap", "-ta"], "-w writes a capture and prints no frames: no -L, -l, -t or -a"),
    (["dump", "-w", ""], "-w takes a file, or - for standard output"),
])
def test_what_a_capture_cannot_be_is_refused(tool, args, said):
    run = subprocess.run([tool, *args], capture_output=True, text=True, timeout=30)
    assert (run.returncode, run.stderr) == (2, f"zarazoz232: {said}\n")


def test_a_full_disk_under_a_capture_is_one_line_and_exit_1(adapter, tool):
    emulator = adapter("--feed", "/dev/null")
    with open("/dev/full", "wb") as full:
        run = subprocess.run([tool, "dump", "-w", "-", "-n", "1"], stdout=full, stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, DEVO232_COM1=emulator.device), timeout=30)
    assert run.returncode == 1
    assert run.stderr == f"zarazoz232: cannot write the output: {os.strerror(28)}\n"
