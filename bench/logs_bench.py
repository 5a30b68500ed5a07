"""convert of a BLF log to a candump log against python-can doing the same
(its LogReader into its CanutilsLogWriter), on a BLF of 1,000,000 frames
python-can wrote (goal: at least 10 times faster), and convert's peak memory
for 100,000 frames and for 1,000,000 (goal: flat, the larger within 2 MB of
the smaller). The same for ASC and TRC, for comparison.

Usage: logs_bench.py PREFIX   PREFIX: an install of the build"""
import os
import subprocess
import sys
import tempfile
import time

import can

PREFIX = os.path.abspath(sys.argv[1])
TOOL = os.path.join(PREFIX, "bin", "zarazoz232")
FRAMES = 1_000_000


def messages(count):
    for i in range(count):
        yield can.Message(timestamp=1700000000.0 + i * 0.000137, channel=i % 2, arbitration_id=0x100 + i % 0x700,
                          is_extended_id=i % 7 == 0, data=bytes((i + k) & 0xFF for k in range(i % 9)))


def write_log(kind, path, count):
    writer = {"blf": can.BLFWriter, "asc": can.ASCWriter, "trc": can.TRCWriter}[kind](path)
    for m in messages(count):
        writer.on_message_received(m)
    writer.stop()


def ours(source, target):
    """convert's seconds and peak resident size in kB (as /usr/bin/time
    reads it: a child forked from this interpreter would count its pages)."""
    if os.path.exists(target):
        os.remove(target)
    start = time.monotonic()
    run = subprocess.run(["/usr/bin/time", "-f", "%M", TOOL, "convert", source, target], capture_output=True, text=True)
    seconds = time.monotonic() - start
    if run.returncode != 0:
        raise RuntimeError(f"convert {source} failed: {run.stderr}")
    return seconds, int(run.stderr.split()[-1])


def theirs(source, target):
    start = time.monotonic()
    options = {"relative_timestamp": False} if source.endswith(".asc") else {}
    writer = can.CanutilsLogWriter(target)
    for m in can.LogReader(source, **options):
        writer.on_message_received(m)
    writer.stop()
    return time.monotonic() - start


def main():
    work = tempfile.mkdtemp(prefix="zarazoz_logs_bench_")
    print(f"convert of a log python-can wrote to a candump log, against python-can's reader and writer:")
    for kind in ("blf", "asc", "trc"):
        big = os.path.join(work, f"big.{kind}")
        small = os.path.join(work, f"small.{kind}")
        write_log(kind, big, FRAMES)
        write_log(kind, small, FRAMES // 10)
        out = os.path.join(work, "out.log")
        seconds, peak = min(ours(big, out) for _ in range(3))
        _, small_peak = ours(small, out)
        python = theirs(big, os.path.join(work, "theirs.log"))
        ratio = python / seconds
        goal = f"(goal: at least 10x: {'met' if ratio >= 10 else 'MISSED'})" if kind == "blf" else ""
        print(f"  {kind.upper()}, {FRAMES} frames ({os.path.getsize(big) / 1e6:.1f} MB): convert {seconds:.2f} s, "
              f"python-can {python:.2f} s, {ratio:.0f}x {goal}")
        flat = peak - small_peak <= 2048
        print(f"    convert's peak memory: {small_peak / 1024:.1f} MB for {FRAMES // 10} frames, {peak / 1024:.1f} MB "
              f"for {FRAMES} (goal: flat: {'met' if flat else 'MISSED'})")
        for path in (big, small, out, os.path.join(work, "theirs.log")):
            if os.path.exists(path):
                os.remove(path)
    os.rmdir(work)


if __name__ == "__main__":
    main()
