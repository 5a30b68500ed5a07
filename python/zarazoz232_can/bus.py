"""The module's five entry points driven through ctypes, as a python-can bus."""
import ctypes
import functools
import inspect
import logging
import math
import os
import re
import sys
import threading
import time
import warnings
import weakref
from typing import Any, Callable, Dict, List, Optional, Tuple

import can
from can.bus import BusState

from . import _install, protocol

try:
    from can.typechecking import AutoDetectedConfig, CanFilters, Channel
except ImportError:  # python-can before 4.1
    AutoDetectedConfig = dict  # type: ignore
    CanFilters = Any  # type: ignore
    Channel = Any  # type: ignore

INTERFACE = "zarazoz232"
_TEXT_INLINE = 16
# Every wait is cut into slices, each a blocking Read that sleeps in the
# serial library; between them shutdown can take the port, and the serial
# library is asked whether its port still works.
_SLICE_MS = 100
_SLICE_S = _SLICE_MS / 1000
# How long a thread waiting for the turn, or letting it go to one, sleeps.
_YIELD_S = 0.0002
# The record's data bytes for each length byte.
_DATA = tuple(slice(6, 6 + n) for n in range(256))


class _LittleEndianWord:
    """The record's identifier, which the module writes little-endian, read
    byte by byte: on a big-endian machine, where a native word would not be it."""

    def __init__(self, raw: bytearray):
        self._raw = raw

    def __getitem__(self, _index: int) -> int:
        r = self._raw
        return r[0] | r[1] << 8 | r[2] << 16 | r[3] << 24


def _identifier_word(raw: bytearray) -> Any:
    """The record's identifier as one subscript: a native word where that is
    the module's little-endian one."""
    if sys.byteorder == "little":
        return memoryview(raw)[:4].cast("I")
    return _LittleEndianWord(raw)


_SERIAL_FILE = _install.SERIAL_LIBRARY_FILE
_PORT_OPEN, _PORT_FAILED = 0, 2  # PortStatus: open, failed (1: closed)
_TEXT_ROOM = 4096

log = logging.getLogger("can.zarazoz232")
# Where BusABC.recv logs each frame it hands out.
_bus_log = logging.getLogger("can.bus")

# Settings that python-can users put in shared configuration files and that
# this adapter takes elsewhere: each is named as having no effect.
# What python-can's own tools pass to every interface (can.logger,
# can.player, can.viewer): nothing to do here, and nothing to warn of.
_QUIETLY_TAKEN = ("single_handle",)

_NO_EFFECT = {
    "bitrate": "the adapter's CAN bit rate is set on the adapter, not through its serial protocol",
    "data_bitrate": "the adapter carries classic CAN frames only",
    "fd": "the adapter carries classic CAN frames only",
    "timing": "the adapter's CAN bit timing is set on the adapter, not through its serial protocol",
    "receive_own_messages": "what comes back is the adapter's choice (a loopback adapter echoes every frame)",
}


class _Chars(ctypes.Union):
    _fields_ = [("inline_chars", ctypes.c_char * _TEXT_INLINE), ("pointer", ctypes.c_void_p)]


class ZarazozText(ctypes.Structure):
    """The text object of zarazoz232_text.h (the layout of an MSVC std::string)."""
    _fields_ = [("chars", _Chars), ("size", ctypes.c_size_t), ("capacity", ctypes.c_size_t)]


def text_object(frame_text: bytes) -> Tuple[ZarazozText, Optional[ctypes.Array]]:
    """The text object Write takes for `frame_text`, as zarazoz232_text.h's
    helpers make it: inline below 16 characters, else pointing at a copy,
    returned beside it, which must live as long as the object is used."""
    text = ZarazozText()
    text.size = len(frame_text)
    if len(frame_text) < _TEXT_INLINE:
        text.chars.inline_chars = frame_text
        text.capacity = _TEXT_INLINE - 1
        return text, None
    chars = ctypes.create_string_buffer(frame_text)
    text.chars.pointer = ctypes.cast(chars, ctypes.c_void_p).value
    text.capacity = len(frame_text)
    return text, chars


class ZarazozMessage(ctypes.Structure):
    """The message record Read fills: identifier, a byte never written, length, data."""
    _fields_ = [("identifier", ctypes.c_uint32), ("reserved", ctypes.c_uint8), ("length", ctypes.c_uint8),
                ("data", ctypes.c_uint8 * protocol.MAX_DATA)]


def find_module_library() -> str:
    """The module's C library to load: ZARAZOZ232_LIBRARY, else the one of
    the install this package came with, else the loader's own search by
    name, but never through the current directory."""
    configured = os.environ.get("ZARAZOZ232_LIBRARY")
    if configured:
        return configured
    name = _install.MODULE_FILE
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


class _SerialLibrary:
    """The queries of the serial library that the module loaded: how its
    port is, which device its latest Open named and why that Open failed."""

    def __init__(self, library: ctypes.CDLL):
        self._status = library.PortStatus
        self._status.restype = ctypes.c_int
        self._status.argtypes = [ctypes.c_int]
        self._texts = {}
        for name in ("PortDevice", "OpenFailureReason"):
            query = getattr(library, name, None)
            if query is not None:
                query.restype = ctypes.c_int
                query.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int]
            self._texts[name] = query

    @staticmethod
    def find() -> Optional["_SerialLibrary"]:
        """The serial library the module loaded, or None when none of this
        project's is loaded (or it has no PortStatus). It never loads one."""
        try:
            if sys.platform == "win32":
                kernel32 = ctypes.WinDLL("kernel32")
                kernel32.GetModuleHandleW.restype = ctypes.c_void_p
                kernel32.GetModuleHandleW.argtypes = [ctypes.c_wchar_p]
                handle = kernel32.GetModuleHandleW(_SERIAL_FILE)
                if not handle:
                    return None
                library = ctypes.CDLL(_SERIAL_FILE, handle=handle)
            else:
                path = None
                with open("/proc/self/maps") as maps:
                    for line in maps:
                        fields = line.split(None, 5)
                        if len(fields) == 6 and fields[5].rstrip("\n").endswith("/" + _SERIAL_FILE):
                            path = fields[5].rstrip("\n")
                            break
                if path is None:
                    return None
                library = ctypes.CDLL(path, mode=os.RTLD_NOW | os.RTLD_NOLOAD)
            return _SerialLibrary(library)
        except (OSError, AttributeError):
            return None

    def status(self) -> int:
        return self._status(0)

    def _text(self, name: str) -> Optional[str]:
        query = self._texts[name]
        if query is None:
            return None
        area = ctypes.create_string_buffer(_TEXT_ROOM)
        if query(0, area, _TEXT_ROOM) != 0:
            return ""
        return area.value.decode(errors="replace")

    def device(self) -> Optional[str]:
        """The device the latest Open named; "" for none, None when it cannot be asked."""
        return self._text("PortDevice")

    def open_failure(self) -> Optional[str]:
        """Why the latest Open failed; "" when it opened, None when it cannot be asked."""
        return self._text("OpenFailureReason")


class _Module:
    """One load of the module per process: it keeps one connection."""

    def __init__(self, path: str):
        self.path = path
        # CDLL: the exports are cdecl on every platform, Windows included.
        self._lib = ctypes.CDLL(path)
        # The exports take (int, ...). ctypes has no variadic calls, so each
        # call passes every argument with its exact C type and no argtypes
        # are set: on the platforms the module runs on a variadic callee
        # reads integers and the text object exactly where a fixed-argument
        # call puts them. x86-64 System V and 32-bit cdecl: the object,
        # larger than 16 bytes, travels in memory. 64-bit Windows: the
        # object, larger than 8 bytes, goes by reference to a copy, as
        # ctypes passes any such structure there, and integers take the same
        # registers and slots with or without the ellipsis (no floating
        # point argument is passed, the one case where they differ).
        for name in ("Open", "Close", "Write", "Read", "UpdateRxFilter"):
            getattr(self._lib, name).restype = ctypes.c_int

    def open(self, selector: int, line_setting: int) -> int:
        return self._lib.Open(ctypes.c_int(0), ctypes.c_int(0), ctypes.c_int(0), ctypes.c_int(selector & 0xFFFF),
                              ctypes.c_int(0), ctypes.c_int(0), ctypes.c_uint32(line_setting))

    def close(self) -> int:
        return self._lib.Close(ctypes.c_int(0))

    def write(self, frame_text: bytes) -> int:
        text, chars = text_object(frame_text)  # `chars` keeps the long form's characters alive for the call
        return self._lib.Write(ctypes.c_int(0), text)

    def reader(self, record: ZarazozMessage) -> Callable[[int], int]:
        """Read bound once to `record`, then called with the wait limit in
        milliseconds: the receive path's one call per frame. The lead is a
        plain 0, which ctypes passes as the C int a c_int would be, at less
        cost."""
        return functools.partial(self._lib.Read, 0, ctypes.byref(record))

    def update_rx_filter(self, value: int) -> int:
        return self._lib.UpdateRxFilter(ctypes.c_int(0), ctypes.c_int32(value))


_modules = {}
_open_lock = threading.Lock()
# Held weakly: a bus dropped without shutdown() gives the port back when it
# is collected, as python-can's own buses do.
_open_bus: Optional["weakref.ReferenceType[ZarazozBus]"] = None


def _give_back(module: "_Module") -> None:
    """A bus collected while open: its port goes back, the next bus may open."""
    global _open_bus
    with _open_lock:
        if _open_bus is not None and _open_bus() is None:
            module.close()
            _open_bus = None


def _load(path: str) -> _Module:
    if path not in _modules:
        _modules[path] = _Module(path)
    return _modules[path]


def _map_device(device: str) -> int:
    """The first COMn without a DEVO232_COMn setting, set to `device` inside
    this process (where the serial library reads it); its number."""
    n = protocol.com_number_for_device(device, os.environ)
    if n is None:
        raise can.CanInitializationError(f"{device}: no free COMn to map it to")
    os.environ[f"DEVO232_COM{n}"] = device
    return n


def _renamed_baud_rate(init):
    """`ttyBaudrate`, the old name, through python-can's own deprecated-alias
    helper where the installed python-can has it."""
    helper = getattr(can.util, "deprecated_args_alias", None)
    if helper is None:
        def wrapper(*args, **kwargs):
            if "ttyBaudrate" in kwargs:
                warnings.warn("ttyBaudrate is deprecated: use tty_baudrate", DeprecationWarning, stacklevel=2)
                kwargs["tty_baudrate"] = kwargs.pop("ttyBaudrate")
            return init(*args, **kwargs)
        return wrapper
    if "deprecation_start" in inspect.signature(helper).parameters:
        return helper(deprecation_start="1.0.0", ttyBaudrate="tty_baudrate")(init)
    return helper(ttyBaudrate="tty_baudrate")(init)


class ZarazozBus(can.BusABC):
    """A CAN adapter on a serial port, through the ZARAZOZ232 module.

    The adapter carries 11-bit data frames of up to 8 bytes. The module keeps
    one connection per process, so one bus is open at a time; after
    :meth:`shutdown` a new one opens.

    :param channel:
        ``"COMn"`` (the serial library maps it to its ``DEVO232_COMn``
        setting, else ``/dev/ttyS{n-1}``; on Windows ``\\\\.\\COMn``), a
        device path such as ``"/dev/ttyUSB0"`` or an adapter on the network,
        ``"rfc2217://HOST:PORT"`` or ``"socket://HOST:PORT"`` (either mapped
        inside this process to ``DEVO232_COMn`` of the first free ``n``), or
        the module's port selector as a number or text (``COMn`` is ``n + 4``).
    :param tty_baudrate:
        The line setting, the baud rate, 1 to 2**32 - 1 (``ttyBaudrate`` is
        the old name).
    :param can_filters:
        Applied in software by python-can: the module filters nothing.
    :param verify_checksum:
        Lines from the adapter whose checksum fails (noise on the line) are
        refused by the module, never delivered; False takes them as the
        module does for hosts that do not ask it to check.
    :param kwargs:
        Settings of other interfaces (``bitrate``, ``receive_own_messages``,
        ...) have no effect here; each is named in a warning.
    :raises can.CanInitializationError:
        When the module cannot be loaded, a bus is already open, or the
        port cannot be opened or the adapter does not answer (the message
        says which, as far as this process can tell).
    """

    @_renamed_baud_rate
    def __init__(self, channel: Channel = "COM1", tty_baudrate: int = 115200,
                 can_filters: Optional[CanFilters] = None, verify_checksum: bool = True, **kwargs: Any) -> None:
        global _open_bus
        for key in _QUIETLY_TAKEN:
            kwargs.pop(key, None)
        for key in list(kwargs):
            why = _NO_EFFECT.get(key, "zarazoz232 does not use this setting")
            message = f"{key}={kwargs.pop(key)!r} has no effect: {why}"
            warnings.warn(message, UserWarning, stacklevel=3)
            log.warning("%s", message)
        try:
            line_setting = protocol.line_setting(tty_baudrate)
            if isinstance(channel, str) and protocol.is_device_path(channel):
                selector = protocol.selector_for(_map_device(channel))
            else:
                selector = protocol.selector_of(channel)
        except ValueError as e:
            raise can.CanInitializationError(str(e)) from e
        self._port = protocol.port_name_for(selector)
        self.channel = channel
        self.channel_info = f"ZARAZOZ232 on {self._port}"
        module = find_module_library()
        try:
            self._module = _load(module)
        except OSError as e:
            raise can.CanInitializationError(
                f"cannot load the module {module}: {e} (ZARAZOZ232_LIBRARY names the module's file)") from e
        self._write_lock = threading.Lock()
        self._state = BusState.ACTIVE
        self._failure: Optional[str] = None
        self._refused = 0
        # Read fills this record in place; its bytes are read directly.
        self._raw = bytearray(ctypes.sizeof(ZarazozMessage))
        record = ZarazozMessage.from_buffer(self._raw)
        self._read_bound = self._module.reader(record)
        # The one turn to be in Read, a token taken with list.pop and given
        # back with append (each atomic under the interpreter lock, a third
        # of a Lock's acquire and release); shutdown takes it for good.
        self._turn = [True]
        # Threads waiting for the turn: while any waits, the one that had it
        # lets it go before taking it again, so that they share the frames.
        self._waiting: List[None] = []
        # _receive's view of _usable, looked at while holding the turn.
        self._reading = [False]
        # What _receive needs, in one attribute; the identifier as one word,
        # one subscript instead of four.
        self._receive_parts = (self._read_bound, functools.partial(self._read_bound, _SLICE_MS), self._raw,
                               _identifier_word(self._raw), self._turn.pop, self._turn.append, self._reading,
                               self._waiting, channel)
        # False until open, and once shut down or shutting down: send refuses,
        # and a waiting recv ends at its next slice.
        self._usable = False
        self._serial: Optional[_SerialLibrary] = None
        with _open_lock:
            other = _open_bus() if _open_bus is not None else None
            if other is not None:
                raise can.CanInitializationError(
                    f"a ZarazozBus on {other._port} is already open: the module keeps one connection "
                    "per process; shut that bus down first")
            # Read by the module at Open, and only then: the environment is
            # given back as it was, so that no child of this process inherits it.
            before = os.environ.get("ZARAZOZ232_VERIFY_CHECKSUM")
            if before not in (None, "", "0", "1"):
                # The module says nothing of a value it cannot read: said here.
                message = (f"ZARAZOZ232_VERIFY_CHECKSUM is 1, or 0 or empty, not {before[:32]!r}; the bus sets it "
                           f"itself from verify_checksum ({verify_checksum})")
                warnings.warn(message, UserWarning, stacklevel=3)
                log.warning("%s", message)
            os.environ["ZARAZOZ232_VERIFY_CHECKSUM"] = "1" if verify_checksum else "0"
            try:
                opened = self._module.open(selector, line_setting) == 0
            finally:
                if before is None:
                    os.environ.pop("ZARAZOZ232_VERIFY_CHECKSUM", None)
                else:
                    os.environ["ZARAZOZ232_VERIFY_CHECKSUM"] = before
            # Asked whenever a Read comes back empty (a refused line and a
            # time-out leave the port open, a vanished adapter fails it),
            # and for the device and why an Open failed.
            self._serial = _SerialLibrary.find()
            if not opened:
                # A failed handshake leaves the port open.
                self._module.close()
                raise can.CanInitializationError(self._open_failure(module))
            _open_bus = weakref.ref(self)
            self._give_back = weakref.finalize(self, _give_back, self._module)
        self._usable = self._reading[0] = True
        super().__init__(channel=channel, can_filters=can_filters, **kwargs)

    def _where(self) -> str:
        """"COM1 (/dev/ttyUSB0)": the port and the device the serial library
        opened for it, where it can be asked."""
        device = self._serial.device() if self._serial is not None else None
        return f"{self._port} ({device})" if device else self._port

    def _open_failure(self, module: str) -> str:
        """Why Open failed, as the serial library says it."""
        why = self._serial.open_failure() if self._serial is not None else None
        if why:
            return f"{self._where()}: {why}"
        if why is None:
            beside = os.path.join(os.path.dirname(module), _SERIAL_FILE)
            if os.path.dirname(module) and not os.path.exists(beside):
                return f"the serial library {_SERIAL_FILE} is missing beside {module}"
            return f"{self._where()}: the port could not be opened or the adapter did not answer the handshake"
        return f"{self._where()}: the adapter did not answer the handshake"

    @property
    def state(self) -> BusState:
        """``BusState.ACTIVE``, or ``BusState.ERROR`` once the port has failed."""
        return self._state

    @state.setter
    def state(self, new_state: BusState) -> None:
        raise NotImplementedError("the adapter's bus state is not set through its serial protocol")

    @property
    def refused_lines(self) -> int:
        """Lines from the adapter that were no frame it can carry (noise, a
        checksum that failed, a length past 8, a short line, an identifier
        above 7FF): passed over, never delivered. A line refused during a
        ``recv(timeout=0)`` cannot be told from none and is not counted."""
        return self._refused

    def _failed(self) -> can.CanOperationError:
        self._state = BusState.ERROR
        if self._failure is None:
            self._failure = f"{self._where()}: the port failed: the device went away"
        return can.CanOperationError(self._failure)

    def send(self, msg: can.Message, timeout: Optional[float] = None) -> None:
        """Sends one frame.

        :param msg: an 11-bit data frame of up to 8 bytes.
        :param timeout:
            Not used: the module's ``Write`` takes no time-out. The serial
            library gives each write the line's time for the bytes twice
            over and a second besides, then fails it.
        :raises can.CanOperationError:
            For a frame the adapter cannot carry (with the reason), on a bus
            that is shut down or whose port failed, or when the serial
            library could not send it.
        """
        why = protocol.refusal(msg)
        if why:
            raise can.CanOperationError(why)
        text = protocol.frame_text(msg.arbitration_id, msg.data)
        with self._write_lock:
            if not self._usable:
                raise can.CanOperationError(f"{self._port}: the bus is shut down")
            if self._failure is not None:
                raise self._failed()
            result = self._module.write(text)
        if result != 0:
            if self._serial is not None and self._serial.status() == _PORT_FAILED:
                raise self._failed()
            raise can.CanOperationError(f"{self._port}: sending failed (the serial library answered {result})")

    def _recv_internal(self, timeout: Optional[float]) -> Tuple[Optional[can.Message], bool]:
        # BusABC's hook, for whoever calls it: the same wait, filtered already.
        return self._receive(timeout), True

    def _receive(self, timeout: Optional[float] = None) -> Optional[can.Message]:
        """Waits for a frame as ``BusABC.recv`` does: the software filters of
        ``set_filters``, ``timeout`` in seconds (None: for ever), the frame
        logged to ``can.bus`` at ``RECV_LOGGING_LEVEL``; ``None`` once the
        time-out passed.

        :raises can.CanOperationError: on a bus that is shut down or whose
            port failed.
        """
        # python-can's receive contract in one place, recv itself and what
        # _recv_internal answers. Every received frame's path, so
        # BusABC.recv's loop and its one Read a turn are written as one: each
        # turn a Read of at most a slice, bound once with its record (and the
        # slice), whose bytes are read directly. A refused line that came
        # back early costs no frame and no wait.
        (read_within, read_one_slice, record, identifier_word, take_turn, give_turn, open_for_reading, waiting,
         channel) = self._receive_parts
        monotonic = time.monotonic
        start = None if timeout is None else monotonic()
        left = timeout
        queued = False
        if waiting:
            time.sleep(_YIELD_S)  # another thread waits for the turn: it goes first
        while True:
            if left is None or left >= _SLICE_S:
                wait = read_one_slice  # the common wait, its argument bound too
                waits = _SLICE_S
            elif left > 0:
                wait_ms = math.ceil(left * 1000)
                wait = functools.partial(read_within, wait_ms)
                waits = wait_ms / 1000
            elif left == left:
                wait = functools.partial(read_within, 0)
                waits = 0.0  # back at once either way: a refusal cannot be told from none
            else:
                raise ValueError("timeout=nan: a time-out is a number of seconds, or None to wait for ever")
            try:
                turn = take_turn()
            except IndexError:
                if not open_for_reading[0]:
                    if queued:
                        waiting.pop()
                    raise can.CanOperationError(f"{self._port}: the bus is shut down") from None
                if not queued:
                    waiting.append(None)
                    queued = True
                # Another thread is in Read, for a slice at most.
                time.sleep(_YIELD_S)
            else:
                if queued:
                    waiting.pop()
                    queued = False
                try:
                    if not open_for_reading[0]:
                        # Raised, not None: a recv without time-out would wait for ever.
                        raise can.CanOperationError(f"{self._port}: the bus is shut down")
                    begun = monotonic()
                    got = wait()
                finally:
                    give_turn(turn)
                if not got:
                    number = identifier_word[0]
                    if number <= protocol.HIGHEST_IDENTIFIER:  # no adapter sends one above 7FF
                        # A bytearray, which can.Message takes without a copy of its own.
                        msg = can.Message(timestamp=time.time(), arbitration_id=number, is_extended_id=False,
                                          dlc=record[5], data=record[_DATA[record[5]]], channel=channel, is_rx=True)
                        if self._filters is None or self._matches_filters(msg):
                            if _bus_log.isEnabledFor(self.RECV_LOGGING_LEVEL):
                                _bus_log.log(self.RECV_LOGGING_LEVEL, "Received: %s", msg)
                            return msg
                    else:
                        self._refused += 1
                elif self._serial is not None and self._serial.status() != _PORT_OPEN:
                    raise self._failed()
                elif monotonic() - begun < waits:
                    # Back before its wait with the port open: the module
                    # refused a line (a length past 8, a short line, a
                    # checksum that failed).
                    self._refused += 1
                if waiting:
                    time.sleep(_YIELD_S)  # the turn to a thread that waits, before taking it again
            if start is not None:
                left = timeout - (monotonic() - start)
                if not left > 0:
                    if queued:
                        waiting.pop()
                    return None

    recv = _receive

    def shutdown(self) -> None:
        """Closes the port; a ``recv`` waiting in another thread ends within
        one wait slice (0.1 s) with ``CanOperationError``."""
        global _open_bus
        self._usable = self._reading[0] = False
        super().shutdown()
        with _open_lock:
            if _open_bus is None or _open_bus() is not self:
                return
            self._give_back.detach()
            # The turn, taken for good once the Read in flight (a slice at
            # most) has given it back.
            while True:
                try:
                    self._turn.pop()
                    break
                except IndexError:
                    time.sleep(0.001)
            with self._write_lock:
                self._module.close()
            _open_bus = None

    @staticmethod
    def _detect_available_configs() -> List[AutoDetectedConfig]:
        """The serial devices on this machine, each as a channel that opens,
        without opening any: the ``DEVO232_COMn`` settings as ``COMn``, then
        the ports the serial library lists (its ``PortList``: USB adapters
        and the ``/dev/ttyS*`` with a device behind them; on Windows the COM
        ports the system lists)."""
        configs: List[AutoDetectedConfig] = []
        ports = sorted(int(m.group(1)) for m in (re.fullmatch(r"DEVO232_COM(\d+)", k) for k in os.environ)
                       if m and os.environ.get(m.group(0)))
        configs += [{"interface": INTERFACE, "channel": f"COM{n}"} for n in ports]
        configs += [{"interface": INTERFACE, "channel": p["device"]} for p in list_ports()]
        return configs


_PORT_FIELDS = ("device", "by_id", "vid", "pid", "manufacturer", "product", "serial", "description")


def list_ports() -> List[Dict[str, str]]:
    """The serial ports present as the serial library beside the module
    lists them (its PortList), each a dict of device, by_id, vid, pid,
    manufacturer, product, serial and description ("" where the system
    says nothing); none is opened. Empty when no such library is found."""
    try:
        module = find_module_library()
    except can.CanInitializationError:
        return []
    folder = os.path.dirname(module)
    path = os.path.join(folder, _SERIAL_FILE) if folder else _SERIAL_FILE
    try:
        library = ctypes.CDLL(path)
        query = library.PortList
    except (OSError, AttributeError):
        return []
    query.restype = ctypes.c_int
    query.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int]
    room = 1 << 16
    while room <= 1 << 24:
        area = ctypes.create_string_buffer(room)
        if query(0, area, room) == 0:
            lines = area.value.decode(errors="replace").splitlines()
            return [dict(zip(_PORT_FIELDS, line.split("\t"))) for line in lines if line]
        room *= 4
    return []
