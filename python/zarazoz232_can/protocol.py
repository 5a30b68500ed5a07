"""The adapter's protocol pieces, free of the C library and of any bus: the
port selector, the frame text the module's Write takes, the line setting,
and why a frame cannot be carried. Each raises ``ValueError`` with the words
a user sees; the bus turns them into python-can's errors."""
import re
from typing import Any, Mapping, Optional

from . import _install

SELECTOR_OFFSET = _install.SELECTOR_OFFSET
HIGHEST_COM_NUMBER = _install.HIGHEST_COM_NUMBER
HIGHEST_SELECTOR = HIGHEST_COM_NUMBER + SELECTOR_OFFSET
MAX_DATA = 8
HIGHEST_IDENTIFIER = 0x7FF
LONGEST_BAUD = 2 ** 32 - 1

# Why the adapter cannot carry a frame, in the host tool's words (a test
# holds the two to each other).
REFUSALS = {
    "extended": "29-bit identifier: the adapter carries 11-bit identifiers",
    "error": "error frame: the adapter carries data frames only",
    "remote": "remote frame: the adapter carries data frames only",
    "fd": "CAN FD frame: the adapter carries classic CAN frames",
    "too_long": "more than 8 data bytes: the adapter carries at most 8",
    "above_7ff": "identifier above 7FF: the adapter carries 11-bit identifiers",
}

_COM = re.compile(r"COM(\d+)")
_DEVICE_COM = re.compile(r"\\\\\.\\COM\d+")  # Windows' own name of COMn


def selector_for(com_number: int) -> int:
    """The selector that names ``COMn``."""
    return com_number + SELECTOR_OFFSET


def port_name_for(selector: int) -> str:
    """``COMn`` for a selector (n may be 0 or negative)."""
    return f"COM{selector - SELECTOR_OFFSET}"


def com_number_for_device(device: str, settings: Mapping[str, str]) -> Optional[int]:
    """The n of the ``DEVO232_COMn`` setting a device path is given as: one
    that names it already, met before the first n without a setting (an
    empty one counts as none), else that first free n; None when every n is
    taken. The host tool chooses alike."""
    for n in range(1, HIGHEST_COM_NUMBER + 1):
        value = settings.get(f"DEVO232_COM{n}")
        if not value or value == device:
            return n
    return None


def is_device_path(channel: str) -> bool:
    """A device such as ``/dev/ttyUSB0``, not ``COMn`` (nor ``\\\\.\\COMn``)."""
    return ("/" in channel or "\\" in channel) and not _DEVICE_COM.fullmatch(channel)


def selector_of(channel: Any) -> int:
    """The selector for a channel other than a device path: a selector as a
    number or as text ("5", from a configuration file), or ``COMn``."""
    if isinstance(channel, int) and not isinstance(channel, bool):
        if not 0 <= channel <= HIGHEST_SELECTOR:
            raise ValueError(f"selector {channel}: a selector is 0 to {HIGHEST_SELECTOR}")
        return channel
    text = str(channel)
    if re.fullmatch(r"\d+", text):
        return selector_of(int(text))
    match = _COM.fullmatch(text)
    if not match or int(match.group(1)) > HIGHEST_COM_NUMBER:
        raise ValueError(f"{channel}: a channel is COMn (such as COM1), a device path or a selector")
    return selector_for(int(match.group(1)))


def line_setting(value: Any) -> int:
    """The line setting, the baud rate: a whole number from 1 to 2**32 - 1
    (as text too, from a configuration file)."""
    number = None
    if isinstance(value, int) and not isinstance(value, bool):
        number = value
    elif isinstance(value, str) and value.strip().isdigit():
        number = int(value)
    elif isinstance(value, float) and value.is_integer():
        number = int(value)
    if number is None or not 1 <= number <= LONGEST_BAUD:
        raise ValueError(f"tty_baudrate {value!r}: the baud rate is a whole number from 1 to {LONGEST_BAUD}")
    return number


def refusal(msg: Any) -> Optional[str]:
    """Why the adapter cannot carry `msg` (a ``can.Message`` or anything
    with its attributes), or None when it can."""
    identifier = msg.arbitration_id
    if not isinstance(identifier, int) or isinstance(identifier, bool) or identifier < 0:
        return f"identifier {identifier!r}: a CAN identifier is a whole number from 0"
    if msg.is_extended_id:
        if identifier <= HIGHEST_IDENTIFIER:
            # can.Message(arbitration_id=0x123) is a 29-bit frame.
            return REFUSALS["extended"] + " (python-can makes a frame 29-bit unless is_extended_id=False)"
        return REFUSALS["extended"]
    if msg.is_error_frame:
        return REFUSALS["error"]
    if msg.is_remote_frame:
        return REFUSALS["remote"]
    if msg.is_fd:
        return REFUSALS["fd"]
    if len(msg.data) > MAX_DATA:
        return REFUSALS["too_long"]
    if identifier > HIGHEST_IDENTIFIER:
        return REFUSALS["above_7ff"]
    return None


def frame_text(identifier: int, data: bytes) -> bytes:
    """The text Write takes: identifier (3 digits), length (2), data, in
    upper-case hexadecimal, for a frame the adapter carries."""
    return f"{identifier:03X}{len(data):02X}{bytes(data).hex().upper()}".encode("ascii")
