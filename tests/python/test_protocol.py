"""The protocol pieces on their own: no adapter, no module loaded."""
import ctypes
import pathlib
import subprocess

import can
import pytest

from zarazoz232_can import protocol


@pytest.mark.parametrize("channel, selector", [
    (5, 5), (0, 0), (65535, 65535), ("5", 5), ("COM1", 5), ("COM10", 14), ("COM65531", 65535),
])
def test_a_channel_names_its_selector(channel, selector):
    assert protocol.selector_of(channel) == selector


@pytest.mark.parametrize("selector, name", [(5, "COM1"), (14, "COM10"), (4, "COM0"), (0, "COM-4"), (65535, "COM65531")])
def test_a_selector_names_its_port(selector, name):
    assert protocol.port_name_for(selector) == name
    assert protocol.selector_for(int(name[3:])) == selector


def _device_mappings():
    """The table the host tool's tests read too."""
    table = pathlib.Path(__file__).resolve().parents[1] / "data" / "device_mappings.tsv"
    for line in table.read_text().splitlines():
        if line and not line.startswith("#"):
            device, settings, n = line.split("\t")
            pairs = dict(p.split("=", 1) for p in settings.split()) if settings != "-" else {}
            yield pytest.param(device, {f"DEVO232_COM{k}": v for k, v in pairs.items()}, int(n), id=line)


@pytest.mark.parametrize("device, settings, n", _device_mappings())
def test_a_device_maps_to_the_comn_the_host_tool_would_choose(device, settings, n):
    assert protocol.com_number_for_device(device, settings) == n


def _identifier_cases():
    """The 7FF rule's table, which the host tool's tests read too."""
    table = pathlib.Path(__file__).resolve().parents[1] / "data" / "identifier_cases.tsv"
    for line in table.read_text().splitlines():
        if line and not line.startswith("#"):
            identifier, carried = line.split("\t")
            yield pytest.param(int(identifier, 16), carried == "1", id=identifier)


@pytest.mark.parametrize("identifier, carried", _identifier_cases())
def test_the_identifiers_the_adapter_carries_are_the_host_tools(identifier, carried):
    message = can.Message(arbitration_id=identifier, is_extended_id=False, data=b"\x01")
    assert (protocol.refusal(message) is None) == carried
    if not carried:
        assert protocol.refusal(message) == protocol.REFUSALS["above_7ff"]


def _text_objects():
    """The text object's table, which the C and C++ helpers' tests read too."""
    table = pathlib.Path(__file__).resolve().parents[1] / "data" / "text_objects.tsv"
    for line in table.read_text().splitlines():
        if line and not line.startswith("#"):
            text, size, capacity, form = line.split("\t")
            yield pytest.param(text.encode(), int(size), int(capacity), form, id=text or "empty")


@pytest.mark.parametrize("text, size, capacity, form", _text_objects())
def test_the_text_object_is_laid_out_as_the_c_helpers_lay_it_out(text, size, capacity, form):
    from zarazoz232_can.bus import text_object
    made, chars = text_object(text)
    assert (made.size, made.capacity) == (size, capacity)
    if form == "inline":
        assert chars is None and made.chars.inline_chars == text
    else:
        assert ctypes.string_at(made.chars.pointer, made.size) == text


@pytest.mark.parametrize("channel", [-1, 65536, True, "COM65532", "COM", "com1", "COM1x", "can0", "\\\\.\\COM3"])
def test_what_names_no_selector_is_refused(channel):
    with pytest.raises(ValueError, match="selector|a channel is COMn"):
        protocol.selector_of(channel)


@pytest.mark.parametrize("channel, device", [
    ("/dev/ttyUSB0", True), ("./pty", True), ("C:\\ports\\a", True), ("\\\\.\\COM3", False), ("COM1", False),
])
def test_device_paths_are_told_from_port_names(channel, device):
    assert protocol.is_device_path(channel) is device


@pytest.mark.parametrize("value, baud", [(115200, 115200), ("9600", 9600), (" 300 ", 300), (2.0 ** 31, 2 ** 31),
                                         (2 ** 32 - 1, 2 ** 32 - 1), (1, 1)])
def test_the_line_setting_is_a_whole_number_that_fits(value, baud):
    assert protocol.line_setting(value) == baud


@pytest.mark.parametrize("value", [0, -1, 2 ** 32, 1.5, "fast", "", None, True])
def test_a_line_setting_that_does_not_fit_is_refused(value):
    with pytest.raises(ValueError, match="whole number from 1 to 4294967295"):
        protocol.line_setting(value)


@pytest.mark.parametrize("identifier, data, text", [
    (0x123, b"\x11\xAA", b"1230211AA"), (0, b"", b"00000"), (0x7FF, bytes(range(8)), b"7FF080001020304050607"),
    (0x5, b"\xff", b"00501FF"),
])
def test_the_frame_text_is_upper_case_hexadecimal(identifier, data, text):
    assert protocol.frame_text(identifier, data) == text


# Each frame the adapter cannot carry, as a message and in candump's notation.
REFUSED = [
    (can.Message(arbitration_id=0x12345678, data=b"\x11"), "12345678#11", "extended"),
    (can.Message(arbitration_id=0x800, data=b"\x11", is_extended_id=False), "800#11", "above_7ff"),
    (can.Message(arbitration_id=0x123, is_remote_frame=True, is_extended_id=False), "123#R", "remote"),
    (can.Message(arbitration_id=0x123, data=b"\xaa", is_fd=True, is_extended_id=False), "123##1AA", "fd"),
    (can.Message(arbitration_id=0x4, data=b"\x00\x04", is_error_frame=True, is_extended_id=False), "20000004#0004",
     "error"),
    (can.Message(arbitration_id=0x123, data=bytes(9), is_fd=False, is_extended_id=False, check=False),
     "123#001122334455667788", "too_long"),
]


@pytest.mark.parametrize("msg, notation, reason", REFUSED, ids=[r[2] for r in REFUSED])
def test_the_host_tool_and_the_interface_give_the_same_reason(msg, notation, reason, tool):
    refused = subprocess.run([tool, "send", notation], capture_output=True, text=True, timeout=30)
    assert refused.returncode == 2
    assert refused.stderr == f"zarazoz232: {notation}: {protocol.refusal(msg)}\n"


def test_every_reason_has_its_case():
    assert sorted(protocol.refusal(r[0]) for r in REFUSED) == sorted(protocol.REFUSALS.values())


@pytest.mark.parametrize("identifier", [-1, 1.5, "0x123", None])
def test_an_identifier_that_is_no_whole_number_from_0_is_refused(identifier):
    msg = can.Message(arbitration_id=0, is_extended_id=False)
    msg.arbitration_id = identifier
    assert protocol.refusal(msg) == f"identifier {identifier!r}: a CAN identifier is a whole number from 0"


def test_an_11_bit_data_frame_of_up_to_8_bytes_is_carried():
    assert protocol.refusal(can.Message(arbitration_id=0x7FF, data=bytes(8), is_extended_id=False)) is None


def test_the_records_identifier_is_read_little_endian_on_any_machine():
    from zarazoz232_can import bus
    raw = bytearray(14)
    raw[0:4] = (0x12345678).to_bytes(4, "little")
    assert bus._LittleEndianWord(raw)[0] == 0x12345678
    assert bus._identifier_word(raw)[0] == 0x12345678
