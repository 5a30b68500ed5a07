"""The module's five entry points driven through ctypes, as a python-can bus."""
import ctypes
import math
import os
import re
import sys
import threading
import time
from typing import Any, List, Optional, Tuple

import can

from . import _install

INTERFACE = "zarazoz232"
_MAX_DATA = 8
_TEXT_INLINE = 16
# A wait without end is cut into slices, each a blocking Read that sleeps in
# the serial library; between them shutdown can take the port.
_FOREVER_SLICE_MS = 250
# A wait limit passes as a C int: longer waits go in parts.
_LONGEST_WAIT_MS = 0x7FFFFFFF


class _Chars(ctypes.Union):
    _fields_ = [("inline_chars", ctypes.c_char * _TEXT_INLINE), ("pointer", ctypes.c_void_p)]


class ZarazozText(ctypes.Structure):
    """The text object of zarazoz232_text.h (the layout of an MSVC std::string)."""
    _fields_ = [("chars", _Chars), ("size", ctypes.c_size_t), ("capacity", ctypes.c_size_t)]


class ZarazozMessage(ctypes.Structure):
    """The message record Read fills: identifier, a byte never written, length, data."""
    _fields_ = [("identifier", ctypes.c_uint32), ("reserved", ctypes.c_uint8), ("length", ctypes.c_uint8),
                ("data", ctypes.c_uint8 * _MAX_DATA)]


def _module_file() -> str:
    return "ZARAZOZ232.dll" if sys.platform == "win32" else "libZARAZOZ232.so"


def find_module() -> str:
    """ZARAZOZ232_LIBRARY, else the module of the install this package came
    with, else the loader's own search by name, but never through the
    current directory."""
    configured = os.environ.get("ZARAZOZ232_LIBRARY")
    if configured:
        return configured
    name = _module_file()
    if _install.LIBRARY_DIR is not None:
        here = os.path.dirname(os.path.abspath(__file__))
        beside = os.path.normpath(os.path.join(here, _install.LIBRARY_DIR, name))
        if os.path.exists(beside):
            return beside
    if sys.platform == "win32":
        return name  # ctypes' search on Windows leaves out the current directory
    entries = os.environ.get("LD_LIBRARY_PATH")
    if entries is not None and any(not e.startswith("/") for e in entries.split(":")):
        # An empty or relative entry stands for the current directory: only
        # the absolute ones are searched, by full path.
        for entry in entries.split(":"):
            path = os.path.join(entry, name)
            if entry.startswith("/") and os.path.exists(path):
                return path
        raise can.CanInitializationError(
            f"{name} not found in the absolute folders of LD_LIBRARY_PATH; set ZARAZOZ232_LIBRARY to its path")
    return name


class _Module:
    """One load of the module per process: it keeps one connection."""

    def __init__(self, path: str):
        self.path = path
        # CDLL: the exports are cdecl on every platform, Windows included.
        self.lib = ctypes.CDLL(path)
        # The exports take (int, ...). ctypes has no variadic calls, so each
        # call passes every argument with its exact C type and no argtypes
        # are set: on the platforms the module runs on (x86-64 System V,
        # 32-bit cdecl) a variadic callee reads integers and the text object,
        # which is larger than 16 bytes and so travels in memory, exactly
        # where a fixed-argument call puts them.
        for name in ("Open", "Close", "Write", "Read", "UpdateRxFilter"):
            getattr(self.lib, name).restype = ctypes.c_int

    def open(self, selector: int, line_setting: int) -> int:
        return self.lib.Open(ctypes.c_int(0), ctypes.c_int(0), ctypes.c_int(0), ctypes.c_int(selector & 0xFFFF),
                             ctypes.c_int(0), ctypes.c_int(0), ctypes.c_uint32(line_setting))

    def close(self) -> int:
        return self.lib.Close(ctypes.c_int(0))

    def write(self, frame_text: bytes) -> int:
        text = ZarazozText()
        text.size = len(frame_text)
        if len(frame_text) < _TEXT_INLINE:
            text.chars.inline_chars = frame_text
            text.capacity = _TEXT_INLINE - 1
            return self.lib.Write(ctypes.c_int(0), text)
        # The long form points at these characters; `chars` keeps them alive
        # for the call.
        chars = ctypes.create_string_buffer(frame_text)
        text.chars.pointer = ctypes.cast(chars, ctypes.c_void_p).value
        text.capacity = len(frame_text)
        return self.lib.Write(ctypes.c_int(0), text)

    def update_rx_filter(self, value: int) -> int:
        return self.lib.UpdateRxFilter(ctypes.c_int(0), ctypes.c_int32(value))


_modules = {}
_open_lock = threading.Lock()
_open_bus: Optional["ZarazozBus"] = None


def _load(path: str) -> _Module:
    if path not in _modules:
        _modules[path] = _Module(path)
    return _modules[path]


def _selector(channel: Any) -> int:
    if isinstance(channel, int):
        if not 0 <= channel <= 0xFFFF:
            raise can.CanInitializationError(f"selector {channel}: a selector is 0 to 65535")
        return channel
    match = re.fullmatch(r"COM(\d+)", str(channel))
    if not match or int(match.group(1)) > 65531:
        raise can.CanInitializationError(f"{channel}: a channel is COMn, such as COM1, or a selector")
    return int(match.group(1)) + 4


def _unsupported(msg: can.Message) -> Optional[str]:
    if msg.is_extended_id:
        return "29-bit identifier: the adapter carries 11-bit identifiers"
    if msg.is_error_frame:
        return "error frame: the adapter carries data frames only"
    if msg.is_remote_frame:
        return "remote frame: the adapter carries data frames only"
    if msg.is_fd:
        return "CAN FD frame: the adapter carries classic CAN frames"
    if len(msg.data) > _MAX_DATA:
        return "more than 8 data bytes: the adapter carries at most 8"
    if msg.arbitration_id > 0x7FF:
        return "identifier above 7FF: the adapter carries 11-bit identifiers"
    return None


def _device_of(port: str) -> Optional[str]:
    """The device the serial library opens for a port, where it can be told."""
    if sys.platform == "win32":
        return None
    number = port[3:]
    return os.environ.get("DEVO232_COM" + number) or (f"/dev/ttyS{int(number) - 1}" if int(number) >= 1 else None)


class ZarazozBus(can.BusABC):
    """A CAN adapter on a serial port, through the ZARAZOZ232 module.

    :param channel: ``"COMn"`` or the module's port selector (COMn is n + 4).
    :param tty_baudrate: the line setting, the baud rate (``ttyBaudrate`` too).
    """

    def __init__(self, channel: Any = "COM1", tty_baudrate: int = 115200, can_filters=None, **kwargs):
        global _open_bus
        if "ttyBaudrate" in kwargs:
            tty_baudrate = kwargs.pop("ttyBaudrate")
        selector = _selector(channel)
        self._port = f"COM{selector - 4}"
        self.channel = channel
        self.channel_info = f"ZARAZOZ232 on {self._port}"
        module = find_module()
        try:
            self._module = _load(module)
        except OSError as e:
            raise can.CanInitializationError(f"cannot load the module {module}: {e}") from e
        self._read_lock = threading.Lock()
        self._write_lock = threading.Lock()
        # Read fills this record in place; its bytes are read directly.
        self._raw = bytearray(ctypes.sizeof(ZarazozMessage))
        record = ZarazozMessage.from_buffer(self._raw)
        self._read_call = self._module.lib.Read
        self._read_args = (ctypes.c_int(0), ctypes.byref(record))
        with _open_lock:
            if _open_bus is not None:
                raise can.CanInitializationError(
                    f"a ZarazozBus on {_open_bus._port} is already open: the module keeps one connection "
                    "per process; shut that bus down first")
            if self._module.open(selector, int(tty_baudrate)) != 0:
                # A failed handshake leaves the port open.
                self._module.close()
                raise can.CanInitializationError(self._open_failure())
            _open_bus = self
        self._is_open = True
        super().__init__(channel=channel, can_filters=can_filters, **kwargs)

    def _open_failure(self) -> str:
        """What the host can tell for itself of why Open failed."""
        device = _device_of(self._port)
        if device is None:
            return f"{self._port}: the port could not be opened or the adapter did not answer the handshake"
        where = f"{self._port} ({device})"
        try:
            fd = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        except OSError as e:
            return f"{where}: {e.strerror}"
        try:
            if not os.isatty(fd):
                return f"{where}: not a serial device"
            import fcntl  # POSIX only: Windows has no device to look at here
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                return f"{where}: in use by another program"
        finally:
            os.close(fd)
        return f"{where}: the adapter did not answer the handshake, or the line setting is not supported"

    def send(self, msg: can.Message, timeout: Optional[float] = None) -> None:
        why = _unsupported(msg)
        if why:
            raise can.CanOperationError(why)
        text = f"{msg.arbitration_id:03X}{len(msg.data):02X}{bytes(msg.data).hex().upper()}".encode("ascii")
        with self._write_lock:
            if not self._is_open:
                raise can.CanOperationError(f"{self._port}: the bus is shut down")
            result = self._module.write(text)
        if result != 0:
            raise can.CanOperationError(f"{self._port}: sending failed (the serial library answered {result})")

    def _recv_internal(self, timeout: Optional[float]) -> Tuple[Optional[can.Message], bool]:
        # The hot path of every received frame: the record and the call are
        # bound once, and the fields read straight from the record's bytes.
        read, args, raw, lock = self._read_call, self._read_args, self._raw, self._read_lock
        if timeout is None:
            deadline, wait_ms = None, _FOREVER_SLICE_MS
        else:
            timeout = max(timeout, 0.0)
            deadline, wait_ms = time.monotonic() + timeout, min(_LONGEST_WAIT_MS, math.ceil(timeout * 1000))
        while True:
            with lock:
                if not self._is_open:
                    # Raised, not None: python-can would call again at once, forever.
                    raise can.CanOperationError(f"{self._port}: the bus is shut down")
                got = read(*args, wait_ms)
            if got == 0:
                length = raw[5]
                return can.Message(timestamp=time.time(), arbitration_id=int.from_bytes(raw[0:4], "little"),
                                   is_extended_id=False, dlc=length, data=raw[6:6 + length],
                                   channel=self.channel, is_rx=True), False
            if deadline is not None:
                # A refused line comes back early: keep waiting out the limit.
                left = deadline - time.monotonic()
                if left <= 0:
                    return None, False
                wait_ms = min(_LONGEST_WAIT_MS, math.ceil(left * 1000))

    def _apply_filters(self, filters) -> None:
        # The module's filter call answers whether the port is open and
        # filters nothing; BusABC filters in software.
        if getattr(self, "_is_open", False):
            self._module.update_rx_filter(0)

    def shutdown(self) -> None:
        global _open_bus
        super().shutdown()
        with _open_lock:
            if _open_bus is not self:
                return
            with self._read_lock, self._write_lock:
                self._is_open = False
                self._module.close()
            _open_bus = None

    @staticmethod
    def _detect_available_configs() -> List[dict]:
        ports = sorted((int(m.group(1)) for m in (re.fullmatch(r"DEVO232_COM(\d+)", k) for k in os.environ)
                        if m and os.environ.get(m.group(0))))
        return [{"interface": INTERFACE, "channel": f"COM{n}"} for n in ports]
