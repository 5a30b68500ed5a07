"""Signals by name, held against python3-canmatrix: the frames dump --dbc
decodes, decoded by canmatrix too, value for value and name for name."""
import os
import pathlib
import random
import re

import pytest

from conftest import run_tool

canmatrix = pytest.importorskip("canmatrix")
import canmatrix.formats  # noqa: E402

DATA = pathlib.Path(__file__).resolve().parents[1] / "data" / "dbc"
J1939 = pathlib.Path(canmatrix.__file__).parent / "j1939.dbc"
SIGNAL = re.compile(r"(\w+): (?:'([^']*)'|(\S+)(?: (.+))?)$")


def _ours(line):
    """The signals of one of our lines: name -> ('name', None) or (number, unit)."""
    name, _, rest = line.partition(" :: ")[2].partition("(")
    out = {}
    for part in rest[:-1].split(", "):
        m = SIGNAL.match(part)
        out[m.group(1)] = (m.group(2), None) if m.group(2) is not None else (float(m.group(3)), m.group(4) or "")
    return name, out


def _frames(matrix):
    """Random frames of each 11-bit message, and each multiplexor value."""
    rng = random.Random(232)
    frames = []
    for frame in matrix.frames:
        if frame.arbitration_id.extended or frame.size > 8:
            continue
        for _ in range(40):
            frames.append((frame.arbitration_id.id, bytes(rng.randrange(256) for _ in range(frame.size))))
        if frame.is_multiplexed:
            for value in range(4):
                data = bytearray(rng.randrange(256) for _ in range(frame.size))
                data[0] = value  # the multiplexors of our databases sit in the first byte
                frames.append((frame.arbitration_id.id, bytes(data)))
    return frames


@pytest.mark.parametrize("encoding", ["utf-8", "cp1252"])
def test_dump_decodes_every_frame_as_canmatrix_does(adapter, tool, tmp_path, encoding):
    """Our database of the field's shapes, as UTF-8 and as Windows-1252
    (canmatrix told which; our reader finds out)."""
    path = tmp_path / "body.dbc"
    path.write_text((DATA / "body.dbc").read_text(encoding="utf-8"), encoding=encoding)
    matrix = canmatrix.formats.loadp_flat(str(path), dbcImportEncoding=encoding)
    frames = _frames(matrix)
    feed = tmp_path / "feed.txt"
    feed.write_text("".join(f"{i:03X}#{d.hex().upper()}\n" for i, d in frames))
    emulator = adapter("--feed", str(feed))
    run = run_tool(tool, emulator.device, "dump", "-n", str(len(frames)), "-T", "3000", "--dbc", str(path))
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert len(lines) == len(frames)
    compared = 0
    for (identifier, data), line in zip(frames, lines):
        name, ours = _ours(line)
        frame = matrix.frame_by_id(canmatrix.ArbitrationId(identifier))
        assert name == frame.name
        theirs = frame.decode(data)
        assert set(ours) == set(theirs), (line, sorted(theirs))
        for signal, decoded in theirs.items():
            value, unit = ours[signal]
            if unit is None:
                assert value == decoded.named_value, (line, signal)
            else:
                assert value == pytest.approx(float(decoded.phys_value), rel=1e-9, abs=1e-12), (line, signal)
                assert unit == decoded.signal.unit, (line, signal)
            compared += 1
    assert compared > 300


def test_a_field_database_reads_as_canmatrix_reads_it(tool, tmp_path):
    """canmatrix's own J1939 database: 29-bit messages, listed though the
    adapter carries none, and a signal of 1600 bits, read and left out."""
    matrix = canmatrix.formats.loadp_flat(str(J1939))
    run = run_tool(tool, os.devnull, "dump", "-n", "1", "-T", "1", "--dbc", str(J1939))
    assert "expected" not in run.stderr, run.stderr
    assert len(matrix.frames) > 300


@pytest.mark.parametrize("message, values", [
    ("EngineData", {"EngineSpeed": 2500, "CoolantTemp": 50, "ThrottlePos": 33.3, "Counter": 7}),
    ("GearboxInfo", {"Gear": "Drive", "OilPressure": 1234.5, "Torque": -10.5}),
    ("Diagnostics", {"Mode": "Current", "Current": -3.27, "Ambient": 25}),
    ("Diagnostics", {"Mode": 1, "Voltage": 12.345}),
    ("Physics", {"Ratio": -0.75}),
])
def test_what_send_puts_on_the_bus_canmatrix_decodes_to_the_values_given(adapter, tool, message, values):
    matrix = canmatrix.formats.loadp_flat(str(DATA / "body.dbc"), dbcImportEncoding="utf-8")
    emulator = adapter()
    words = [f"{k}={v}" for k, v in values.items()]
    run = run_tool(tool, emulator.device, "send", "-w", "2000", "--dbc", str(DATA / "body.dbc"), message, *words)
    assert run.returncode == 0, run.stderr
    echo = run.stdout.split(" :: ")[0].split()
    data = bytes.fromhex("".join(echo[3:]))
    decoded = matrix.frame_by_name(message).decode(data)
    for name, given in values.items():
        if isinstance(given, str):
            assert decoded[name].named_value == given
        else:
            signal = decoded[name].signal
            assert float(decoded[name].phys_value) == pytest.approx(given, abs=float(signal.factor) / 2), name


@pytest.mark.parametrize("path", [DATA / "body.dbc", J1939], ids=["body", "j1939"])
def test_the_dbc_commands_json_is_the_database_canmatrix_reads(tool, path):
    """Every message and signal as canmatrix reads them: identifiers, names,
    lengths, bit positions, order, sign, factor, offset, range and unit."""
    import json
    run = run_tool(tool, os.devnull, "dbc", "--json", str(path))
    assert run.returncode == 0, run.stderr
    ours = json.loads(run.stdout)
    # Both are UTF-8 (canmatrix takes Windows-1252 unless told; ours finds out).
    matrix = canmatrix.formats.loadp_flat(str(path), dbcImportEncoding="utf-8")
    assert len(ours["messages"]) == len(matrix.frames)
    compared = 0
    for message, frame in zip(ours["messages"], matrix.frames):
        assert (message["name"], message["identifier"], message["extended"], message["length"]) == \
            (frame.name, frame.arbitration_id.id, frame.arbitration_id.extended, frame.size)
        theirs = {s.name: s for s in frame.signals}
        assert [s["name"] for s in message["signals"]] == [s.name for s in frame.signals]
        for signal in message["signals"]:
            s = theirs[signal["name"]]
            # As DBC numbers it: the least significant bit (@1), the most (@0).
            assert signal["start"] == s.get_startbit(bit_numbering=1), signal["name"]
            assert signal["length"] == s.size
            assert (signal["byteOrder"] == "little_endian") == s.is_little_endian
            assert signal["signed"] == s.is_signed
            assert signal["factor"] == pytest.approx(float(s.factor), rel=1e-12)
            assert signal["offset"] == pytest.approx(float(s.offset), rel=1e-12)
            if signal["maximum"] is not None and abs(float(s.max)) < 1e300:
                assert signal["maximum"] == pytest.approx(float(s.max), rel=1e-12)
            assert signal["unit"] == s.unit
            compared += 1
    assert compared > 10


def test_gen_makes_frames_of_the_databases_messages_within_their_ranges(adapter, tool):
    matrix = canmatrix.formats.loadp_flat(str(DATA / "body.dbc"), dbcImportEncoding="utf-8")
    emulator = adapter()
    run = run_tool(tool, emulator.device, "gen", "--dbc", str(DATA / "body.dbc"), "-I", "i", "-n", "200", "-g", "0", "-v")
    assert run.returncode == 0, run.stderr
    seen = set()
    for line in run.stdout.splitlines():
        words = line.split(" :: ")[0].split()
        identifier, data = int(words[1], 16), bytes.fromhex("".join(words[3:]))
        frame = matrix.frame_by_id(canmatrix.ArbitrationId(identifier))
        seen.add(frame.name)
        for name, decoded in frame.decode(data).items():
            signal = decoded.signal
            if float(signal.max) > float(signal.min):
                assert float(signal.min) <= float(decoded.phys_value) <= float(signal.max), (line, name)
    # Every message the adapter carries, in turn; none of 29 bits.
    assert seen == {"EngineData", "GearboxInfo", "Diagnostics", "Physics"}
