"""DBC databases measured: reading a database of about 800 kB with
`zarazoz232 dbc --json` (the whole process, its start and its output
included) against python3-canmatrix's loadp_flat, side by side, and the
most memory `zarazoz232 dbc` holds for a 1 MB one. Each figure says
whether it met its goal. Usage: dbc_bench.py PREFIX (an install of the
build) [DBC_READ_BENCH]."""
import os
import resource
import subprocess
import sys
import tempfile
import time

PREFIX = os.path.abspath(sys.argv[1])
TOOL = os.path.join(PREFIX, "bin", "zarazoz232")
# The reader alone, from the benchmarks' build (beside this script's build).
READER = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(__file__), "..", "build-bench", "bench",
                                                             "dbc_read_bench")


def database(path, messages):
    with open(path, "w") as out:
        out.write('VERSION ""\n\nNS_ :\n\nBS_:\n\nBU_: Engine Dash\n\n')
        for m in range(messages):
            out.write(f"BO_ {m % 2048} Message_{m}: 8 Engine\n")
            for s in range(8):
                order = "@1+" if s % 2 else "@0-"
                start = s * 8 + (0 if s % 2 else 7)
                out.write(f' SG_ Signal_{m}_{s} : {start}|8{order} (0.5,-10) [-10|117.5] "unit" Dash\n')
            out.write("\n")
        for m in range(messages):
            out.write(f'CM_ BO_ {m % 2048} "Message {m}, as the field writes them.";\n')
            out.write(f'VAL_ {m % 2048} Signal_{m}_1 0 "Off" 1 "On" 2 "Error" ;\n')
    return os.path.getsize(path)


def ours(path, *how):
    start = time.perf_counter()
    run = subprocess.run([TOOL, "dbc", *how, path], capture_output=True)
    took = time.perf_counter() - start
    assert run.returncode == 0, run.stderr
    return took


def main():
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "big.dbc")
        size = database(path, 1200)
        best = min(ours(path, "--json") for _ in range(3))
        try:
            import canmatrix.formats
        except ImportError:
            canmatrix = None
        reader = subprocess.run([READER, path], capture_output=True, text=True, check=True).stdout.split()
        read_ms = float(reader[0])
        print(f"reading a database of {size / 1000:.0f} kB (1200 messages, 9600 signals):")
        print(f"  our reader              {read_ms:8.1f} ms (in its process, best of 10)")
        print(f"  zarazoz232 dbc --json   {best * 1000:8.1f} ms (the whole command: start, read, output; best of 3)")
        if canmatrix is not None:
            theirs = 1e9
            for _ in range(3):
                start = time.perf_counter()
                canmatrix.formats.loadp_flat(path)
                theirs = min(theirs, time.perf_counter() - start)
            print(f"  canmatrix loadp_flat    {theirs * 1000:8.1f} ms (best of 3)")
            ratio = theirs * 1000 / read_ms
            print(f"  canmatrix / our reader  {ratio:8.1f}x   (goal: at least 10x: {'met' if ratio >= 10 else 'MISSED'})")
        big = os.path.join(folder, "one-mb.dbc")
        size = database(big, 1550)
        # In a child of its own, whose most memory is its alone.
        child = subprocess.run(["/usr/bin/python3", "-c", f"""
import resource, subprocess
subprocess.run([{TOOL!r}, "dbc", {big!r}], stdout=subprocess.DEVNULL, check=True)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)"""], capture_output=True, text=True, check=True)
        held = int(child.stdout) / 1024
        print(f"  memory for {size / 1e6:.2f} MB      {held:8.1f} MB at most (goal: under 20 MB: "
              f"{'met' if held < 20 else 'MISSED'})")


main()
