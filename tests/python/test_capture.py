"""dump -w: captures that Wireshark's own reader, tshark, takes as CAN frames."""
import os
import signal
import subprocess
import threading
import time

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


# ---- Captures replayed: play and the emulator's --feed read them (libpcap)

def _pcap(records, link_type=227):
    """A pcap file of SocketCAN frames: (can_id with its flags, data) each."""
    import struct
    out = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, link_type)
    for n, (can_id, data) in enumerate(records):
        body = struct.pack(">IB3x", can_id, len(data)) + bytes(data).ljust(8, b"\0")
        out += struct.pack("<IIII", 1700000000, n * 1000, len(body), len(body)) + body
    return out


def test_play_and_the_emulator_replay_pcap_and_pcapng_captures(adapter, tool, tmp_path):
    capture = tmp_path / "bus.pcap"
    capture.write_bytes(_pcap([(0x123, b"\x11\xaa"), (0x7FF, b""), (0x001, bytes(range(1, 9)))]))
    pcapng = tmp_path / "bus.pcapng"
    converted = subprocess.run(["/usr/bin/editcap", "-F", "pcapng", str(capture), str(pcapng)],
                               capture_output=True, text=True, timeout=60)
    assert converted.returncode == 0, converted.stderr
    expected = "  COM1  123   [2]  11 AA\n  COM1  7FF   [0] \n  COM1  001   [8]  01 02 03 04 05 06 07 08\n"
    for f in (capture, pcapng):
        played = run_tool(tool, adapter().device, "play", "-v", str(f))
        assert (played.returncode, played.stdout, played.stderr) == (0, expected, ""), f
        fed = adapter("--feed", str(f))
        dumped = run_tool(tool, fed.device, "dump", "-n", "3")
        assert dumped.stdout == expected, f


def test_frames_no_adapter_carries_are_refused_or_skipped_by_their_frame_number(adapter, tool, tmp_path):
    capture = tmp_path / "mixed.pcap"
    capture.write_bytes(_pcap([(0x123, b"\x11"), (0x80000123, b"\x22"), (0x40000124, b""), (0x125, b"\x33")]))
    loopback = adapter()
    played = run_tool(tool, loopback.device, "play", "-t", str(capture))
    assert played.returncode == 2
    assert played.stderr == f"zarazoz232: {capture}:2: 29-bit identifier: the adapter carries 11-bit identifiers\n"
    # The frame before the refused one is on the line: the next Open, which
    # clears what the line still holds, would take it from a busy adapter.
    deadline = time.monotonic() + 10
    while "frames received 1," not in loopback.counts() and time.monotonic() < deadline:
        time.sleep(0.05)
    skipped = run_tool(tool, loopback.device, "play", "-t", "--skip-unsupported", str(capture))
    assert (skipped.returncode, skipped.stderr) == (0, "zarazoz232: skipped 2 frame(s) the adapter cannot carry\n")
    # The frame before the refused one went out, then the two of the second play.
    assert "frames received 3," in loopback.stop()


def test_another_link_type_or_a_damaged_capture_is_refused_with_where(adapter, tool, tmp_path):
    ethernet = tmp_path / "ethernet.pcap"
    ethernet.write_bytes(_pcap([(0x123, b"\x11")], link_type=1))
    run = run_tool(tool, "/nonexistent/tty", "play", str(ethernet))
    assert run.returncode == 2
    assert run.stderr.startswith(f"zarazoz232: {ethernet}: link type 1 (EN10MB): not SocketCAN's CAN (227)")
    damaged = tmp_path / "damaged.pcap"
    damaged.write_bytes(_pcap([(0x123, b"\x11"), (0x124, b"\x22")])[:-10])  # the second frame cut short
    loopback = adapter()
    run = run_tool(tool, loopback.device, "play", "-t", str(damaged))
    assert run.returncode == 2
    assert run.stderr.startswith(f"zarazoz232: {damaged}: frame 2: the capture is damaged")
    assert "frames received 1," in loopback.stop()


# ---- convert, both ways

LOG = ("(1700000000.000100) can0 123#11AA\n"
       "(1700000000.000200) vcan1 7FF#\n"
       "(1700000001.500000) can0 001#0102030405060708\n")


def test_convert_writes_captures_tshark_reads_and_reads_them_back(tool, tmp_path):
    log = tmp_path / "bus.log"
    log.write_text(LOG)
    for capture in (tmp_path / "bus.pcap", tmp_path / "bus.pcapng"):
        run = subprocess.run([tool, "convert", str(log), str(capture)], capture_output=True, text=True, timeout=30)
        assert (run.returncode, run.stderr) == (0, "zarazoz232: converted 3 frame(s)\n")
        fields = ["-e", "frame.time_epoch", "-e", "can.id", "-e", "data.data"]
        if capture.suffix == ".pcapng":
            fields = ["-e", "frame.interface_name", *fields]
        decoded = subprocess.run([TSHARK, "-r", str(capture), "-T", "fields", *fields], capture_output=True,
                                 text=True, timeout=60)
        rows = [line.split("\t") for line in decoded.stdout.splitlines()]
        expected = [["1700000000.000100000", "291", "11aa"], ["1700000000.000200000", "2047", ""],
                    ["1700000001.500000000", "1", "0102030405060708"]]
        if capture.suffix == ".pcapng":  # pcapng names the interface
            expected = [[name, *row] for name, row in zip(["can0", "vcan1", "can0"], expected)]
        assert rows == expected, capture
        back = tmp_path / f"back-{capture.suffix[1:]}.log"
        run = subprocess.run([tool, "convert", str(capture), str(back)], capture_output=True, text=True, timeout=30)
        assert run.returncode == 0, run.stderr
        # A pcap carries no interface names (can0); a pcapng's interface blocks do.
        assert back.read_text() == (LOG if capture.suffix == ".pcapng" else LOG.replace("vcan1", "can0"))


def _pcapng_big_endian(interfaces, packets):
    """A pcapng of another machine's byte order: interface blocks with
    if_name (None: without), enhanced packet blocks (interface, can_id, data)."""
    import struct

    def block(kind, body):
        body += b"\0" * (-len(body) % 4)
        return struct.pack(">II", kind, len(body) + 12) + body + struct.pack(">I", len(body) + 12)

    def option(code, value):
        return struct.pack(">HH", code, len(value)) + value + b"\0" * (-len(value) % 4)

    out = block(0x0A0D0D0A, struct.pack(">IHHq", 0x1A2B3C4D, 1, 0, -1))
    for name in interfaces:
        options = (option(2, name.encode()) if name is not None else b"") + option(0, b"")
        out += block(1, struct.pack(">HHI", 227, 0, 65535) + options)
    for n, (interface, can_id, data) in enumerate(packets):
        frame = struct.pack(">IB3x", can_id, len(data)) + bytes(data).ljust(8, b"\0")
        stamp = 1700000000 * 1000000 + n
        out += block(6, struct.pack(">IIIII", interface, stamp >> 32, stamp & 0xFFFFFFFF, len(frame), len(frame)) + frame)
    return out


def test_convert_names_each_frame_by_its_pcapng_interface_as_tshark_does(tool, tmp_path):
    capture = tmp_path / "other.pcapng"
    capture.write_bytes(_pcapng_big_endian(["COM1", None, "vcan7"],
                                           [(0, 0x123, b"\x11"), (2, 0x124, b""), (1, 0x125, b"\x22"), (0, 0x126, b"")]))
    decoded = subprocess.run([TSHARK, "-r", str(capture), "-T", "fields", "-e", "frame.interface_name"],
                             capture_output=True, text=True, timeout=60)
    assert decoded.stdout.splitlines() == ["COM1", "vcan7", "unknown", "COM1"]  # a nameless one: can0 here
    back = tmp_path / "back.log"
    run = subprocess.run([tool, "convert", str(capture), str(back)], capture_output=True, text=True, timeout=30)
    assert run.returncode == 0, run.stderr
    assert back.read_text().splitlines() == ["(1700000000.000000) COM1 123#11", "(1700000000.000001) vcan7 124#",
                                             "(1700000000.000002) can0 125#22", "(1700000000.000003) COM1 126#"]


def test_convert_keeps_each_frames_own_time_stamp_out_of_order_or_not(tool, tmp_path):
    """A capture stamped 5, 1, 3 stays 5, 1, 3: the times play would send at
    are no part of a conversion."""
    log = tmp_path / "back-in-time.log"
    log.write_text("(1700000005.000000) can0 123#01\n(1700000001.000000) can0 123#02\n(1700000003.000000) can0 123#03\n")
    expected = ["(1700000005.000000) can0 123#01", "(1700000001.000000) can0 123#02",
                "(1700000003.000000) can0 123#03"]
    for middle in (tmp_path / "mid.log", tmp_path / "mid.pcap", tmp_path / "mid.pcapng"):
        back = tmp_path / f"back-{middle.suffix[1:]}.log"
        for source, target in ((log, middle), (middle, back)):
            run = subprocess.run([tool, "convert", str(source), str(target)], capture_output=True, text=True,
                                 timeout=30)
            assert run.returncode == 0, run.stderr
        assert back.read_text().splitlines() == expected, middle.suffix


@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=lambda s: s.name)
def test_convert_ends_at_a_stop_signal_and_leaves_no_half_file(tool, tmp_path, stop):
    log = tmp_path / "long.log"
    with open(log, "w") as f:
        for i in range(1_000_000):
            f.write(f"({1700000000 + i // 1000}.{i % 1000:03d}000) can0 {i % 0x800:03X}#{i & 0xFF:02X}\n")
    out = tmp_path / "long.pcapng"
    run = subprocess.Popen([tool, "convert", str(log), str(out)], stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 10
    while not out.exists() and time.monotonic() < deadline:
        time.sleep(0.01)
    run.send_signal(stop)
    _, said = run.communicate(timeout=30)
    if run.returncode == 0:  # done before the signal came: nothing to test here
        pytest.skip("the conversion ended before the signal")
    assert run.returncode == 1, said
    assert said == f"zarazoz232: convert stopped: {out} removed\n"
    assert not out.exists()


def test_a_frame_the_capture_cut_short_is_refused_in_a_captures_words(tool, tmp_path):
    capture = tmp_path / "cut.pcap"
    whole = _pcap([(0x123, b"\x11\xaa\x33\x44")])
    # The record keeps 10 of the frame's 12 bytes, as a snap length of 10 would.
    header, record = whole[:24], whole[24:]
    capture.write_bytes(header + record[:8] + (10).to_bytes(4, "little") + record[12:16] + record[16:26])
    run = subprocess.run([tool, "convert", str(capture), str(tmp_path / "out.log")], capture_output=True, text=True,
                         timeout=30)
    assert run.returncode == 2
    assert run.stderr == (f"zarazoz232: {capture}:1: a frame cut short in the capture: it kept fewer bytes than "
                          "the frame has\n")


def test_convert_never_replaces_a_file_and_leaves_none_for_a_bad_input(tool, tmp_path):
    log = tmp_path / "bus.log"
    log.write_text(LOG + "(1700000002.000000) can0 12345678#11\n(1700000003.000000) can0 XYZ#11\n")
    out = tmp_path / "out.pcap"
    run = subprocess.run([tool, "convert", str(log), str(out)], capture_output=True, text=True, timeout=30)
    assert run.returncode == 2
    # A 29-bit frame is a frame a capture holds; a line of no frame is refused.
    assert run.stderr == f"zarazoz232: {log}:5: not a frame: XYZ#11\n"
    assert not out.exists()
    out.write_text("mine")
    run = subprocess.run([tool, "convert", str(log), str(out)], capture_output=True, text=True, timeout=30)
    assert run.returncode == 1 and out.read_text() == "mine"
    run = subprocess.run([tool, "convert", str(log), str(tmp_path / "out.txt")], capture_output=True, text=True,
                         timeout=30)
    assert (run.returncode, run.stderr) == (
        2, f"zarazoz232: convert writes a .log, .pcap, .pcapng, .asc, .blf or .trc file, by its name: "
           f"{tmp_path / 'out.txt'}\n")


# ---- Live in Wireshark: the extcap

def _extcap_folder():
    folders = subprocess.run([TSHARK, "-G", "folders"], capture_output=True, text=True, timeout=60).stdout
    return next(line.split("\t")[-1].strip() for line in folders.splitlines() if line.startswith("Extcap path"))


def test_the_extcap_answers_wiresharks_queries(prefix):
    extcap = str(prefix / "bin" / "zarazoz232-extcap")
    env = dict(os.environ, DEVO232_COM7="/dev/null")
    listed = subprocess.run([extcap, "--extcap-interfaces"], capture_output=True, text=True, env=env, timeout=30)
    assert listed.stdout.startswith("extcap {version=")
    assert "interface {value=zarazoz232-COM7}{display=CAN adapter on COM7 (ZARAZOZ232)}\n" in listed.stdout
    dlts = subprocess.run([extcap, "--extcap-dlts", "--extcap-interface", "zarazoz232-COM7"], capture_output=True,
                          text=True, timeout=30)
    assert dlts.stdout == "dlt {number=227}{name=CAN_SOCKETCAN}{display=CAN frames, as SocketCAN gives them}\n"
    config = subprocess.run([extcap, "--extcap-config", "--extcap-interface", "zarazoz232-COM7"], capture_output=True,
                            text=True, timeout=30)
    assert config.stdout.startswith("arg {number=0}{call=--port}{display=Port}{type=string}{default=COM7}")
    assert "{call=--baud}" in config.stdout


def test_a_capture_that_fails_opens_wiresharks_fifo_first_and_ends_with_its_error(prefix, tmp_path):
    """A reader opens the fifo as Wireshark's capture child does, blocking
    until a writer opens it: the extcap opens it before it can fail, so the
    reader sees the end at once and the error is said."""
    extcap = str(prefix / "bin" / "zarazoz232-extcap")
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    run = subprocess.Popen([extcap, "--capture", "--extcap-interface", "zarazoz232-COM7", "--fifo", str(fifo)],
                           stderr=subprocess.PIPE, text=True, env=dict(os.environ, DEVO232_COM7=str(tmp_path / "none")))
    opened = []

    def read_as_wireshark():
        with open(fifo, "rb") as reader:
            opened.append(reader.read())

    reader = threading.Thread(target=read_as_wireshark, daemon=True)
    reader.start()
    reader.join(timeout=20)
    if reader.is_alive():
        os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))  # lets the reader go
        run.kill()
        pytest.fail("the capture child would wait for ever on the fifo")
    _, said = run.communicate(timeout=20)
    assert opened == [b""]
    assert run.returncode == 1
    assert "zarazoz232: COM7 (" in said and "none" in said, said


def test_tshark_ends_with_the_extcaps_error_when_the_port_has_no_adapter(prefix, tmp_path):
    ours = tmp_path / "extcap"
    ours.mkdir()
    (ours / "zarazoz232-extcap").symlink_to(prefix / "bin" / "zarazoz232-extcap")
    script = f"mount --bind '{ours}' '{_extcap_folder()}' && {TSHARK} -i zarazoz232-COM7 -c 3"
    run = subprocess.run(["unshare", "--mount", "--propagation", "private", "bash", "-c", script],
                         capture_output=True, text=True, timeout=60,
                         env=dict(os.environ, DEVO232_COM7=str(tmp_path / "none")))
    assert run.returncode != 0
    assert "none" in run.stderr, run.stderr


def test_tshark_lists_the_extcap_and_captures_from_the_emulator_live(adapter, prefix, tmp_path):
    """In a mount namespace of the test's own: the machine's extcap folder is never changed."""
    feed = tmp_path / "feed.txt"
    feed.write_text("123#11AA\n456#\n")
    emulator = adapter("--feed", str(feed), "--repeat", "1000", "--rate", "50")
    ours = tmp_path / "extcap"
    ours.mkdir()
    (ours / "zarazoz232-extcap").symlink_to(prefix / "bin" / "zarazoz232-extcap")
    script = (f"mount --bind '{ours}' '{_extcap_folder()}' && {TSHARK} -D && "
              f"{TSHARK} -i zarazoz232-COM1 -c 3 -T fields -e can.id -e data.data")
    run = subprocess.run(["unshare", "--mount", "--propagation", "private", "bash", "-c", script],
                         capture_output=True, text=True, timeout=120, env=dict(os.environ, DEVO232_COM1=emulator.device))
    assert run.returncode == 0, run.stderr
    # Wireshark closing the fifo is the capture's normal end, not an error.
    assert "Error by extcap pipe" not in run.stderr, run.stderr
    assert "zarazoz232-COM1 (CAN adapter on COM1 (ZARAZOZ232))" in run.stdout
    assert run.stdout.splitlines()[-3:] == ["291\t11aa", "1110\t", "291\t11aa"]
    # The capture ended with tshark: the port is free for the next host.
    time.sleep(0.5)
    assert subprocess.run([str(prefix / "bin" / "zarazoz232"), "dump", "-n", "1"], capture_output=True,
                          env=dict(os.environ, DEVO232_COM1=emulator.device), timeout=30).returncode == 0
