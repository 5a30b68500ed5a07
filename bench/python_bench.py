"""Receive rate of the python-can interface: frames per second through
ZarazozBus.recv() from a burst on a pseudo-terminal, next to python-can's own
slcan interface on the same kind of burst, and next to the Python limit for
one frame per recv() (a BusABC whose _recv_internal makes one ctypes call,
bound once, into a trivial C function and builds one can.Message, called
through BusABC.recv, where ZarazozBus has a leaner recv loop of its own).
Then where the time goes (cProfile), and the CPU time of an idle
recv(timeout=5).

Usage: python_bench.py PREFIX [FRAMES]   PREFIX: an install of the build"""
import cProfile
import ctypes
import functools
import io
import os
import pstats
import sys
import threading
import time
import tty

PREFIX = os.path.abspath(sys.argv[1])
FRAMES = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
sys.path.insert(0, os.path.join(PREFIX, "lib", "python3", "dist-packages"))

import can  # noqa: E402  (after the install's folder is on the path)


def record_line(i):
    identifier, data = i % 0x800, bytes((i >> (b % 4 * 8)) & 0xFF for b in range(8))
    body = f"08{identifier:04X}00{data.hex().upper()}"
    total = sum(bytes.fromhex(body))
    return f":{body}{(-total) & 0xFF:02X}\r"


def slcan_line(i):
    data = bytes((i >> (b % 4 * 8)) & 0xFF for b in range(8))
    return f"t{i % 0x800:03X}8{data.hex().upper()}\r"


class Pty:
    """A raw pseudo-terminal; the bus opens its device side by name."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.device = os.ttyname(self.slave)

    def send(self, data):
        view = memoryview(data)
        while view:
            view = view[os.write(self.master, view):]

    def close(self):
        os.close(self.master)
        os.close(self.slave)


class _Go:
    """The reader's word to the writer's process that its bus is open."""

    def __init__(self):
        self.read_end, self.write_end = os.pipe()

    def set(self):
        os.write(self.write_end, b"g")


def rate(receive, burst, frames, handshake=False):
    """Frames per second for `receive` taking `frames` frames of `burst`,
    written as fast as the pty takes them by a process of its own, so that
    the writer takes no share of the reader's interpreter lock."""
    pty = Pty()
    go = _Go()
    writer = os.fork()
    if writer == 0:
        try:
            if handshake:
                while os.read(pty.master, 1) != b"U":
                    pass
                pty.send(b"U")
            os.read(go.read_end, 1)
            pty.send(burst)
        finally:
            os._exit(0)
    result = receive(pty.device, frames, go)
    os.waitpid(writer, 0)
    for fd in (go.read_end, go.write_end):
        os.close(fd)
    pty.close()
    return result


def zarazoz_receive(device, frames, opened, profile=None):
    os.environ["DEVO232_COM1"] = device
    bus = can.Bus(interface="zarazoz232", channel="COM1")
    opened.set()
    start, cpu = time.perf_counter(), time.thread_time()
    if profile:
        profile.enable()
    got = 0
    while got < frames and bus.recv(timeout=2.0) is not None:
        got += 1
    if profile:
        profile.disable()
    elapsed, cpu = time.perf_counter() - start, time.thread_time() - cpu
    bus.shutdown()
    assert got == frames, f"ZarazozBus: {got} of {frames} frames"
    return frames / elapsed, cpu / frames * 1e6


def bare_read(device, frames, opened):
    """The module's Read alone, called through the bus's own bound call: the
    part of recv() below Python, which the limit's trivial C function lacks."""
    os.environ["DEVO232_COM1"] = device
    bus = can.Bus(interface="zarazoz232", channel="COM1")
    opened.set()
    read = bus._read_bound
    start, cpu = time.perf_counter(), time.thread_time()
    got = 0
    while got < frames and read(2000) == 0:
        got += 1
    elapsed, cpu = time.perf_counter() - start, time.thread_time() - cpu
    bus.shutdown()
    assert got == frames, f"Read: {got} of {frames} frames"
    return frames / elapsed, cpu / frames * 1e6


def slcan_receive(device, frames, opened):
    bus = can.Bus(interface="slcan", channel=device, sleep_after_open=0)
    opened.set()
    start = time.perf_counter()
    got = 0
    while got < frames and bus.recv(timeout=2.0) is not None:
        got += 1
    elapsed = time.perf_counter() - start
    bus.shutdown()
    assert got == frames, f"slcan: {got} of {frames} frames"
    return frames / elapsed


class _LimitBus(can.BusABC):
    """The least a python-can bus can do per frame: one ctypes call into a
    trivial C function, bound once with its arguments, and one can.Message."""

    def __init__(self):
        super().__init__(channel="COM1")
        self._record = (ctypes.c_uint8 * 16)()
        self._call = functools.partial(ctypes.CDLL(None).memchr, ctypes.byref(self._record), 0, 0)
        self._data = bytes(8)

    def _recv_internal(self, timeout):
        self._call()
        return can.Message(timestamp=time.time(), arbitration_id=0x123, is_extended_id=False, dlc=8,
                           data=self._data, channel="COM1", is_rx=True), False

    def send(self, msg, timeout=None):
        pass


def python_limit(frames):
    """Frames per second through the same BusABC.recv, with as little as can be below it."""
    bus = _LimitBus()
    start, cpu = time.perf_counter(), time.thread_time()
    got = 0
    while got < frames and bus.recv(timeout=2.0) is not None:
        got += 1
    elapsed, cpu = time.perf_counter() - start, time.thread_time() - cpu
    bus.shutdown()
    return frames / elapsed, cpu / frames * 1e6


def idle_recv_cpu():
    pty = Pty()
    threading.Thread(target=lambda: (os.read(pty.master, 1), pty.send(b"U")), daemon=True).start()
    os.environ["DEVO232_COM1"] = pty.device
    with can.Bus(interface="zarazoz232", channel="COM1") as bus:
        cpu, wall = time.process_time(), time.perf_counter()
        assert bus.recv(timeout=5) is None
        cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
    pty.close()
    return cpu, wall


def main():
    zarazoz_burst = "".join(record_line(i) for i in range(FRAMES)).encode()
    slcan_burst = "".join(slcan_line(i) for i in range(FRAMES)).encode()
    print(f"receiving {FRAMES} frames of 8 bytes, each figure the best of 5 runs (slcan's of 3)")
    # The rate is the writer's and the scheduler's as much as the reader's;
    # the reader's CPU time a frame is its own, and decides the goal.
    # Ours and the limit by turns, so that a slow spell of the machine
    # weighs on both alike.
    runs = [(rate(zarazoz_receive, zarazoz_burst, FRAMES, handshake=True), python_limit(FRAMES)) for _ in range(5)]
    ours, ours_cpu = max(r for (r, _), _ in runs), min(c for (_, c), _ in runs)
    limit, limit_cpu = max(r for _, (r, _) in runs), min(c for _, (_, c) in runs)
    theirs = max(rate(slcan_receive, slcan_burst, FRAMES) for _ in range(3))
    print(f"  ZarazozBus.recv()        {ours:10.0f} frames/s   {ours_cpu:5.2f} us of CPU a frame")
    print(f"  python-can slcan         {theirs:10.0f} frames/s   ZarazozBus/slcan {ours / theirs:6.1f}  (goal >= 30: "
          f"{'met' if ours / theirs >= 30 else 'MISSED'})")
    share = limit_cpu / ours_cpu
    bare_cpu = min(rate(bare_read, zarazoz_burst, FRAMES, handshake=True)[1] for _ in range(5))
    print(f"  Python limit             {limit:10.0f} frames/s   {limit_cpu:5.2f} us of CPU a frame")
    print(f"  ZarazozBus at {share:.2f} of the limit's pace, CPU a frame (goal >= 0.8: {'met' if share >= 0.8 else 'MISSED'})")
    print(f"  of which the module's own Read (line, parse, checksum), through ctypes: {bare_cpu:5.2f} us a frame;")
    print(f"  recv()'s Python above it: {ours_cpu - bare_cpu:5.2f} us, the limit's above its trivial call: "
          f"{limit_cpu:5.2f} us less the call")

    profile = cProfile.Profile()
    rate(lambda d, f, o: zarazoz_receive(d, f, o, profile), zarazoz_burst, FRAMES, handshake=True)
    out = io.StringIO()
    pstats.Stats(profile, stream=out).sort_stats("tottime").print_stats(8)
    print("where the time goes in ZarazozBus.recv() (cProfile, by own time):")
    print("\n".join(line for line in out.getvalue().splitlines() if line.strip())[:3000])

    cpu, wall = min(idle_recv_cpu() for _ in range(3))
    print(f"idle recv(timeout=5): {cpu * 1000:.1f} ms of CPU in {wall:.2f} s")


if __name__ == "__main__":
    main()
