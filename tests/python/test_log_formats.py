"""ASC, BLF and TRC logs, held against python-can's own readers and writers:
what python-can writes, convert reads frame for frame and stamp for stamp as
python-can reads it back; what convert writes, python-can reads as the frames
that went in. Files of the field's tools, written here from the formats'
descriptions, and damaged files, which are refused naming the place."""
import os
import struct
import subprocess
import time
import zlib

import can
import pytest

from conftest import run_tool

# Every kind a log holds, on two channels (python-can counts them from 0).
MESSAGES = [
    can.Message(timestamp=1700000000.000100, channel=0, arbitration_id=0x123, data=b"\x11\xaa"),
    can.Message(timestamp=1700000000.000250, channel=1, arbitration_id=0x12345678, is_extended_id=True,
                data=bytes(range(8))),
    can.Message(timestamp=1700000000.010000, channel=0, arbitration_id=0x7FF, data=b""),
    can.Message(timestamp=1700000000.020001, channel=0, arbitration_id=0x124, is_remote_frame=True, dlc=4),
    can.Message(timestamp=1700000000.030000, channel=1, arbitration_id=0x125, is_fd=True, bitrate_switch=True,
                data=bytes(range(12))),
    can.Message(timestamp=1700000001.500000, channel=0, is_error_frame=True, arbitration_id=0, dlc=0),
] + [can.Message(timestamp=1700000002.0 + i * 0.000137, channel=i % 2, arbitration_id=0x100 + i % 0x700,
                 data=bytes((i + k) & 0xFF for k in range(i % 9))) for i in range(3000)]


def holds(kind, m):
    """What python-can's reader and writer of `kind` take."""
    if kind == "trc":
        return not (m.is_error_frame or m.is_remote_frame or m.is_fd)
    return True


def python_can_writes(kind, path, messages, **options):
    writer = {"asc": can.ASCWriter, "blf": can.BLFWriter, "trc": can.TRCWriter}[kind](str(path), **options)
    for m in messages:
        writer.on_message_received(m)
    writer.stop()


def python_can_reads(path):
    options = {"relative_timestamp": False} if str(path).endswith(".asc") else {}
    return list(can.LogReader(str(path), **options))


def convert(tool, source, target):
    run = subprocess.run([tool, "convert", str(source), str(target)], capture_output=True, text=True, timeout=60)
    return run


def candump_frames(path):
    """(time in µs, channel, candump frame) of each line of a candump log."""
    out = []
    for line in path.read_text().splitlines():
        stamp, channel, frame = line.split()[:3]
        seconds, micros = stamp.strip("()").split(".")
        out.append((int(seconds) * 1000000 + int(micros), channel, frame))
    return out


def candump_text(m):
    """A python-can message in can-utils' notation, as convert writes it."""
    if m.is_error_frame:
        return f"{0x20000000 | m.arbitration_id:08X}#" + m.data.hex().upper()
    ident = f"{m.arbitration_id:08X}" if m.is_extended_id else f"{m.arbitration_id:03X}"
    if m.is_remote_frame:
        return f"{ident}#R" + (str(m.dlc) if m.dlc else "")
    if m.is_fd:
        return f"{ident}##{int(m.bitrate_switch) | int(m.error_state_indicator) << 1:X}" + m.data.hex().upper()
    return f"{ident}#" + m.data.hex().upper()


def micros(t):
    return int(round(t * 1e6))


@pytest.mark.parametrize("kind,options", [("asc", {}), ("blf", {}), ("blf", {"compression_level": 0}), ("trc", {})],
                         ids=["asc", "blf", "blf-uncompressed", "trc"])
def test_what_python_can_writes_is_read_frame_for_frame_and_stamp_for_stamp(tool, tmp_path, kind, options):
    source = tmp_path / f"theirs.{kind}"
    python_can_writes(kind, source, [m for m in MESSAGES if holds(kind, m)], **options)
    theirs = python_can_reads(source)
    ours = tmp_path / "ours.log"
    run = convert(tool, source, ours)
    assert run.returncode == 0, run.stderr
    got = candump_frames(ours)
    assert len(got) == len(theirs)
    # python-can's TRC reader gives offsets from the start, its others times.
    base = (got[0][0] - micros(theirs[0].timestamp)) if kind == "trc" else 0
    for (t, channel, frame), m in zip(got, theirs):
        assert frame == candump_text(m), (frame, m)
        assert abs(t - base - micros(m.timestamp)) <= 1, (t, m)
        assert channel == str(m.channel + 1 if kind != "trc" else m.channel)


@pytest.mark.parametrize("kind", ["asc", "blf", "trc"])
def test_what_convert_writes_python_can_reads_as_the_frames_that_went_in(tool, tmp_path, kind):
    source = tmp_path / "bus.log"
    source.write_text("".join(f"({micros(m.timestamp) // 1000000}.{micros(m.timestamp) % 1000000:06d}) "
                              f"can{m.channel} {candump_text(m)}\n" for m in MESSAGES))
    target = tmp_path / f"ours.{kind}"
    run = convert(tool, source, target)
    assert run.returncode == 0, run.stderr
    wanted = [m for m in MESSAGES if holds(kind, m)]
    said = f"zarazoz232: converted {len(wanted) if kind != 'trc' else len(MESSAGES) - 1} frame(s)\n"
    if kind == "trc":  # the one error frame, which TRC holds none of, is said
        said += "zarazoz232: left out 1 error frame(s): a TRC file holds none\n"
    assert run.stderr == said
    theirs = [m for m in python_can_reads(target) if kind != "trc" or m.arbitration_id != 0 or m.data]
    assert len(theirs) == len(wanted)
    first = theirs[0].timestamp
    for m, w in zip(theirs, wanted):
        assert candump_text(m) == candump_text(w), (m, w)
        stamp = m.timestamp - first + wanted[0].timestamp if kind == "trc" else m.timestamp
        assert abs(micros(stamp) - micros(w.timestamp)) <= 1, (m, w)
    # And back through our own reader: the same log (channels by number).
    back = tmp_path / f"back-{kind}.log"
    assert convert(tool, target, back).returncode == 0
    assert [(t, f) for t, _, f in candump_frames(back)] == [
        (micros(w.timestamp), candump_text(w)) for w in MESSAGES if kind != "trc" or not w.is_error_frame]


# ---- files as the field's tools write them

ASC_FIELD = """date Mon Mär 4 02:03:04.123 pm 2024
base dec  timestamps relative
no internal events logged
// version 8.2.0
Begin Triggerblock Mon Mär 4 02:03:04.123 pm 2024
   0.000000 Start of measurement
   0.001000 1  Statistic: D 0 R 0 XD 0 XR 0 E 0 O 0 B 0.00%
   0.010000 1  291             Rx   d 2 17 170  Length = 240000 BitCount = 63 ID = 291
   0.005000 2  305419896x      Tx   d 1 255
   0.000250 CAN 1 Status:chip status error active
   0.001000 1  292             Rx   r 3
   0.002000 CANFD   2 Rx        293  EngineData                       1 0 9 12 0 1 2 3 4 5 6 7 8 9 10 11   130000  130 3000 0 0 0 0 0
   0.003000 1  ErrorFrame ECC: 10100010
End TriggerBlock
"""


def local_us(year, month, day, hour, minute, second, micro):
    import datetime
    return micros(datetime.datetime(year, month, day, hour, minute, second, micro).timestamp())


FIELD = os.path.join(os.path.dirname(__file__), "..", "data", "logs")


def test_an_asc_of_decimal_base_relative_stamps_and_other_events(tool, tmp_path):
    source = os.path.join(FIELD, "field.asc")
    assert open(source, encoding="utf-8").read() == ASC_FIELD
    out = tmp_path / "out.log"
    run = convert(tool, source, out)
    assert run.returncode == 0, run.stderr
    start = local_us(2024, 3, 4, 14, 3, 4, 123000)
    assert candump_frames(out) == [
        (start + 11000, "1", "123#11AA"),  # each stamp after the event before, a statistic and a status too
        (start + 16000, "2", "12345678#FF"),
        (start + 17250, "1", "124#R3"),
        (start + 19250, "2", "125##1000102030405060708090A0B"),
        (start + 22250, "1", "20000000#"),
    ]


def blf_object(kind, body, stamp, version=1, flags=2):
    """An object with header version 1 or 2, its time in ns (flags 2) or 10 µs (1)."""
    head = struct.pack("<LHHQ", flags, 0, 0, stamp) if version == 1 else struct.pack("<LBxHQ8x", flags, 0, 0, stamp)
    header_size = 16 + len(head)
    return struct.pack("<4sHHLL", b"LOBJ", header_size, version, header_size + len(body), kind) + head + body


def blf_container(data, compress=True):
    packed = zlib.compress(data) if compress else data
    obj = struct.pack("<4sHHLL", b"LOBJ", 16, 1, 32 + len(packed), 10) + struct.pack("<H6xL4x", 2 if compress else 0,
                                                                                      len(data)) + packed
    return obj + b"\0" * (len(obj) % 4)


def blf_file(containers):
    """The file header: its start 14 March 2024, 03:04:05.006 local time (a
    SYSTEMTIME: year, month, weekday, day, hour, minute, second, ms)."""
    systemtime = struct.pack("<8H", 2024, 3, 4, 14, 3, 4, 5, 6)
    header = struct.pack("<4sLBBBBBBBBQQLL", b"LOGG", 144, 5, 0, 0, 0, 2, 6, 8, 1, 0, 0, 0, 0) + systemtime + \
        systemtime
    return header + b"\0" * (144 - len(header)) + b"".join(containers)


def test_a_blf_of_every_object_kind_header_version_and_container(tool, tmp_path):
    """field.blf: CAN_MESSAGE in 10 µs units in a container stored as it is,
    CAN_MESSAGE2 with header version 2, CAN_FD_MESSAGE_64 running on from one
    compressed container into the next, and CAN_ERROR_EXT (as this test's
    builder below writes it)."""
    message2 = struct.pack("<HBBL8s", 2, 0x01, 3, 0x80000123, b"\x01\x02\x03") + struct.pack("<LBBH", 0, 0, 0, 0)
    fd64 = struct.pack("<BBBBLLLLLLLHBBL", 1, 10, 16, 0, 0x321, 0, 0x3000, 0, 0, 0, 0, 0, 1, 0, 0) + bytes(range(16))
    error = struct.pack("<HHLBBBxLLH2x8s", 1, 0, 0, 0, 0, 2, 0, 0x5, 0, b"\x0a\x0b")
    plain = blf_object(1, struct.pack("<HBBL8s", 1, 0x80, 2, 0x7DF, b""), 1000, flags=1)  # in 10 µs
    first = blf_object(86, message2, 2500000, version=2)
    fd = blf_object(101, fd64, 3000000)
    second = blf_object(73, error, 4000000)
    containers = [blf_container(plain, compress=False), blf_container(first + fd[:20]), blf_container(fd[20:] + second)]
    source = os.path.join(FIELD, "field.blf")
    assert open(source, "rb").read() == blf_file(containers)
    out = tmp_path / "out.log"
    run = convert(tool, source, out)
    assert run.returncode == 0, run.stderr
    start = local_us(2024, 3, 14, 3, 4, 5, 6000)
    got = candump_frames(out)
    assert [(t - start, c, f) for t, c, f in got] == [
        (10000, "1", "7DF#R2"),
        (2500, "2", "00000123#010203"),
        (3000, "1", "321##1000102030405060708090A0B0C0D0E0F"),
        (4000, "1", "20000005#0A0B"),
    ]
    # python-can reads the same frames.
    assert [candump_text(m) for m in python_can_reads(source)] == [f for _, _, f in got]


# TRC of each version, one data frame and one of the kind it has besides.
TRC_VERSIONS = {
    "1.0": (";##########\n;   Start time: 12.08.2019\n;   Generated by a trace viewer\n"
            "     1)       100  0123  2  11 AA\n     2)       250  12345678  1  FF\n"
            "     3)       300  FFFFFFFF  4  00 00 00 08\n"),
    "1.1": (";$FILEVERSION=1.1\n;$STARTTIME=43689.5627530903\n"
            "     1)       100.0  Rx         0123  2  11 AA\n     2)       250.0  Tx     12345678  1  FF\n"
            "     3)       260.5  Rx         0124  3  RTR\n     4)       270.0  Warng  FFFFFFFF  4  00 00 00 08\n"),
    "1.2": (";$FILEVERSION=1.2\n;$STARTTIME=43689.5627530903\n"
            "     1)       100.0 1  Rx         0123  2  11 AA\n     2)       250.0 2  Tx     12345678  1  FF\n"),
    "1.3": (";$FILEVERSION=1.3\n;$STARTTIME=43689.5627530903\n"
            "     1)       100.0 1  Rx         0123 -  2  11 AA\n     2)       250.0 2  Tx     12345678 -  1  FF\n"),
    "2.0": (";$FILEVERSION=2.0\n;$STARTTIME=43689.5627530903\n;$COLUMNS=N,O,T,I,d,l,D\n"
            "      1       100.000 DT     0123 Rx 2  11 AA\n      2       250.000 DT 12345678 Tx 1  FF\n"
            "      3       255.000 ST          Rx    00 00 00 08\n      4       260.000 FD     0125 Rx 12  "
            "00 01 02 03 04 05 06 07 08 09 0A 0B\n"),
    "2.1": (";$FILEVERSION=2.1\n;$STARTTIME=43689.5627530903\n;$COLUMNS=N,O,T,B,I,d,R,L,D\n"
            "      1       100.000 DT 1     0123 Rx -  2    11 AA\n      2       250.000 DT 2 12345678 Tx -  1    FF\n"
            "      3       260.000 RR 1     0124 Rx -  3\n      4       270.000 FB 2     0125 Rx -  9    "
            "00 01 02 03 04 05 06 07 08 09 0A 0B\n"),
}
TRC_EXPECTED = {
    "1.0": [(100000, "1", "123#11AA"), (250000, "1", "12345678#FF")],
    "1.1": [(100000, "1", "123#11AA"), (250000, "1", "12345678#FF"), (260500, "1", "124#R3")],
    "1.2": [(100000, "1", "123#11AA"), (250000, "2", "12345678#FF")],
    "1.3": [(100000, "1", "123#11AA"), (250000, "2", "12345678#FF")],
    "2.0": [(100000, "1", "123#11AA"), (250000, "1", "12345678#FF"), (260000, "1", "125##0000102030405060708090A0B")],
    "2.1": [(100000, "1", "123#11AA"), (250000, "2", "12345678#FF"), (260000, "1", "124#R3"),
            (270000, "2", "125##1000102030405060708090A0B")],
}


@pytest.mark.parametrize("version", sorted(TRC_VERSIONS))
def test_a_trc_of_each_version(tool, tmp_path, version):
    source = os.path.join(FIELD, f"version-{version}.trc")
    assert open(source, "rb").read() == TRC_VERSIONS[version].replace("\n", "\r\n").encode()
    out = tmp_path / "out.log"
    run = convert(tool, source, out)
    assert run.returncode == 0, run.stderr
    got = candump_frames(out)
    # 43689.5627530903: 12 August 2019, 13:30:21.867002 local time, where it is given.
    start = local_us(2019, 8, 12, 13, 30, 21, 867002) if version != "1.0" else 0
    assert [(t - start, c, f) for t, c, f in got] == TRC_EXPECTED[version]
    if version in ("1.1", "2.1"):  # the versions python-can reads, of the kinds it reads: the two data frames
        lines = TRC_VERSIONS[version].splitlines(keepends=True)
        plain = tmp_path / f"plain{version}.trc"
        plain.write_text("".join(line for line in lines if line.startswith(";")) +
                         "".join([line for line in lines if not line.startswith(";")][:2]))
        theirs = list(can.LogReader(str(plain)))
        assert [candump_text(m) for m in theirs] == [f for _, _, f in got][:2]
        assert [micros(m.timestamp) for m in theirs] == [t - start for t, _, _ in got][:2]


# ---- damaged files

def test_damaged_files_are_refused_naming_the_place_and_leave_no_output(tool, tmp_path):
    good = tmp_path / "good.blf"
    python_can_writes("blf", good, MESSAGES[:200])
    data = good.read_bytes()
    container_at = 144
    cases = {
        "cut.blf": (data[:len(data) - 40], f"byte {container_at}: the file ends inside an object of"),
        "corrupt.blf": (data[:container_at + 40] + bytes(b ^ 0x5A for b in data[container_at + 40:container_at + 80])
                        + data[container_at + 80:],
                        f"byte {container_at}: a compressed container that does not inflate"),
        "nolobj.blf": (data[:container_at] + b"XXXX" + data[container_at + 4:], f"byte {container_at}: not an object"),
        # What a damaged header says is never believed: no 4 GB is taken.
        "huge.blf": (data[:container_at] + struct.pack("<4sHHLL", b"LOBJ", 16, 1, 0xFFFFFFF0, 10) + data[:1000],
                     f"byte {container_at}: an object of 4294967280 bytes"),
        "inflated.blf": (data[:container_at + 24] + struct.pack("<L", 0xFFFFFFF0) + data[container_at + 28:],
                         f"byte {container_at}: a container that says it holds 4294967280 bytes"),
        "long.trc": (b";$FILEVERSION=2.1\r\n" + b"1" * 10000 + b"\r\n", "2: line longer than 8192 bytes"),
        "garbage.asc": (ASC_FIELD.replace("   0.005000 2", "\x01\x02\x03\xff 2").encode(),
                        "9: not a line of an ASC log"),
        "badline.asc": (ASC_FIELD.replace("Rx   d 2 17 170", "Rx   d 2 17").encode(),
                        "8: fewer data bytes than its length"),
        "version.trc": (b";$FILEVERSION=3.0\r\n      1       100.000 DT 1 0123 Rx -  2  11 AA\r\n",
                        "1: TRC version 3.0: not one of 1.0, 1.1, 1.2, 1.3, 2.0, 2.1"),
        "columns.trc": (b";$FILEVERSION=2.1\r\n;$COLUMNS=N,T,B,I,d,R,L,D\r\n", "2: $COLUMNS has no O column"),
        "line.trc": (b";$FILEVERSION=2.1\r\n      1       100.000 DT 1 0123 Rx -  2  11\r\n",
                     "2: fewer data bytes than its length"),
    }
    # A folder is no file: said as the system says it.
    run = convert(tool, tmp_path, tmp_path / "folder.log")
    assert (run.returncode, run.stderr) == (2, f"zarazoz232: cannot read {tmp_path}: {os.strerror(21)}\n")
    assert not (tmp_path / "folder.log").exists()
    for name, (content, said) in cases.items():
        source = tmp_path / name
        source.write_bytes(content)
        out = tmp_path / (name + ".log")
        run = convert(tool, source, out)
        assert run.returncode == 2, (name, run.stderr)
        assert run.stderr.startswith(f"zarazoz232: {source}:") and said in run.stderr, (name, run.stderr)
        assert not out.exists(), name


# ---- play, dump -w and the emulator take them

def test_play_maps_the_channels_and_the_emulator_feeds_them(tool, adapter, tmp_path):
    source = tmp_path / "bus.log"
    source.write_text("(1700000000.000100) can0 123#11AA\n(1700000000.000200) can1 124#0102\n"
                      "(1700000000.000300) can0 125#33\n")
    expected_all = "  COM1  123   [2]  11 AA\n  COM1  124   [2]  01 02\n  COM1  125   [1]  33\n"
    for kind in ("asc", "blf", "trc"):
        log = tmp_path / f"bus.{kind}"
        assert convert(tool, source, log).returncode == 0
        played = run_tool(tool, adapter().device, "play", "-v", str(log), "COM1=2")
        assert (played.returncode, played.stdout) == (0, "  COM1  124   [2]  01 02\n"), (kind, played.stderr)
        fed = adapter("--feed", str(log))
        dumped = run_tool(tool, fed.device, "dump", "-n", "3")
        assert dumped.stdout == expected_all, kind


@pytest.mark.parametrize("kind", ["asc", "blf", "trc", "pcapng"])
def test_dump_w_writes_the_format_its_name_says(tool, adapter, tmp_path, kind):
    feed = tmp_path / "feed.log"
    feed.write_text("".join(f"(1700000000.{i:06d}) can0 {0x100 + i:03X}#{i:02X}\n" for i in range(20)))
    emulator = adapter("--feed", str(feed))
    out = tmp_path / f"dumped.{kind}"
    run = run_tool(tool, emulator.device, "dump", "-n", "20", "-w", str(out))
    assert run.returncode == 0, run.stderr
    if kind == "pcapng":
        decoded = subprocess.run(["/usr/bin/tshark", "-r", str(out), "-T", "fields", "-e", "can.id"],
                                 capture_output=True, text=True, timeout=60)
        assert decoded.stdout.split() == [str(0x100 + i) for i in range(20)]
        return
    theirs = python_can_reads(out)
    assert [(m.arbitration_id, bytes(m.data)) for m in theirs] == [(0x100 + i, bytes([i])) for i in range(20)]
    assert all(m.timestamp >= theirs[0].timestamp for m in theirs)
    if kind == "blf":  # the file's header counts what it holds
        header = out.read_bytes()[:144]
        assert struct.unpack_from("<Q", header, 16)[0] == os.path.getsize(out)
        assert struct.unpack_from("<L", header, 32)[0] == 20


@pytest.mark.skipif(not os.path.exists("/usr/bin/asc2log"), reason="can-utils is not installed")
def test_can_utils_asc2log_reads_the_asc_convert_writes(tool, tmp_path):
    source = tmp_path / "bus.log"
    classic = [m for m in MESSAGES[:60] if not (m.is_fd or m.is_error_frame)]
    source.write_text("".join(f"({micros(m.timestamp) // 1000000}.{micros(m.timestamp) % 1000000:06d}) "
                              f"can{m.channel} {candump_text(m)}\n" for m in classic))
    asc = tmp_path / "bus.asc"
    assert convert(tool, source, asc).returncode == 0
    run = subprocess.run(["/usr/bin/asc2log", "-I", str(asc)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    lines = [line.split() for line in run.stdout.splitlines() if line.startswith("(")]
    # asc2log counts time from the triggerblock and names channel N canN-1.
    first = float(lines[0][0].strip("()"))
    assert [(round((float(t.strip("()")) - first) * 1e6), c, f) for t, c, f, *_ in lines] == [
        (micros(m.timestamp) - micros(classic[0].timestamp), f"can{m.channel}", candump_text(m)) for m in classic]


@pytest.mark.parametrize("kind", ["blf", "asc", "pcap"])
def test_dump_w_keeps_every_frame_it_wrote_when_the_adapter_goes_away(tool, adapter, tmp_path, kind):
    feed = tmp_path / "feed.log"
    feed.write_text("".join(f"(1700000000.{i:06d}) can0 {0x100 + i:03X}#{i:02X}\n" for i in range(30)))
    emulator = adapter("--feed", str(feed))
    out = tmp_path / f"dumped.{kind}"
    env = dict(os.environ, DEVO232_COM1=emulator.device)
    dump = subprocess.Popen([tool, "dump", "-w", str(out)], env=env, stderr=subprocess.PIPE, text=True)
    time.sleep(1.5)
    emulator.process.kill()  # the cable pulled: the pseudo-terminal goes with it
    _, said = dump.communicate(timeout=30)
    assert dump.returncode == 1 and "the port failed" in said, said
    if kind == "pcap":  # python-can reads no captures: tshark does
        decoded = subprocess.run(["/usr/bin/tshark", "-r", str(out), "-T", "fields", "-e", "can.id"],
                                 capture_output=True, text=True, timeout=60)
        assert decoded.stdout.split() == [str(0x100 + i) for i in range(30)]
        return
    theirs = list(can.LogReader(str(out), **({"relative_timestamp": False} if kind == "asc" else {})))
    assert [(m.arbitration_id, bytes(m.data)) for m in theirs] == [(0x100 + i, bytes([i])) for i in range(30)]
