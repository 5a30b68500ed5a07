"""serve --http under a busy bus: the emulator feeding 10,000 frames/s over
64 identifiers and over all 2,047, one page open in headless chromium.
Measured over 10 s each: serve's CPU, the page's frames a second (goal: at
least 30), its trace updates a second (goal: at least 5) and the frames it
got of those fed; serve's CPU with no browser, for comparison. Then a browser that stops
reading beside a host that reads: the host must lose nothing.

Then the monitor as an engineer keeps it open: a database of 300 messages
of four signals each, 10,000 frames/s over their identifiers, four signals
plotted: the page's updates a second (goal: at least 20), serve's CPU with
the page against without (goal: at most 1.5 times), and the tab's heap
after --minutes (default 30; goal: under 200 MB).

Usage: http_bench.py PREFIX [--minutes N]   PREFIX: an install of the build"""
import os
import socket
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

PREFIX = os.path.abspath(sys.argv[1])
MINUTES = float(sys.argv[sys.argv.index("--minutes") + 1]) if "--minutes" in sys.argv else 30.0
TOOL = os.path.join(PREFIX, "bin", "zarazoz232")
EMULATOR = os.path.join(PREFIX, "bin", "zarazoz232-adapter")
RATE = 10000
SPAN_S = 10.0
TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def wait_listening(port):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("serve did not listen")


class Bus:
    """The emulator feeding `feed` at `rate`, and serve --http on it."""

    def __init__(self, feed, rate, repeat, *serve_args):
        args = [EMULATOR, "--feed", feed, "--repeat", str(repeat)] + (["--rate", str(rate)] if rate else [])
        self.emulator = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        device = self.emulator.stdout.readline().strip()
        self.port = free_port()
        self.serve = subprocess.Popen([TOOL, "serve", "--http", str(self.port), *serve_args],
                                      env=dict(os.environ, DEVO232_COM1=device), stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE, text=True)
        wait_listening(self.port)

    def stop(self):
        self.serve.terminate()
        _, said = self.serve.communicate(timeout=10)
        self.emulator.terminate()
        self.emulator.communicate(timeout=10)
        return said


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1400,1400"):
        options.add_argument(argument)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def feed_of(work, identifiers):
    """1000 frames a pass over `identifiers` identifiers from 100 (from 000
    for all 2,047), each frame's 8 bytes its number."""
    path = os.path.join(work, f"feed{identifiers}.txt")
    first = 0x100 if identifiers <= 64 else 0
    frames = max(1000, identifiers)
    with open(path, "w") as f:
        f.write("".join(f"{first + i % identifiers:03X}#{i:016X}\n" for i in range(frames)))
    return path, frames


def page_under(feed, frames_a_pass):
    """serve with one page open for SPAN_S: its CPU a second, the page's
    updates, animation frames and frames taken a second, what it shows."""
    bus = Bus(feed, RATE, int(RATE * (SPAN_S + 20) / frames_a_pass))
    driver = browser()
    try:
        driver.get(f"http://127.0.0.1:{bus.port}/")
        time.sleep(2.0)
        counts = "return window.zarazoz232.counts"
        before, cpu, wall = driver.execute_script(counts), cpu_seconds(bus.serve.pid), time.monotonic()
        time.sleep(SPAN_S)
        after, cpu, wall = driver.execute_script(counts), cpu_seconds(bus.serve.pid) - cpu, time.monotonic() - wall
        rate_shown = int(driver.find_element("id", "rate").text)
        lost = int(driver.find_element("id", "dropped").text)
    finally:
        driver.quit()
    said = bus.stop()
    per_second = {k: (after[k] - before[k]) / wall for k in after}
    return cpu / wall, per_second, rate_shown, lost, said


def database_of(work, messages):
    """A DBC of `messages` messages from 100, four signals each (little- and
    big-endian, signed, scaled)."""
    path = os.path.join(work, "bench.dbc")
    out = ['VERSION ""', "", "NS_ :", "", "BS_:", "", "BU_: Bench", ""]
    for k in range(messages):
        out.append(f"BO_ {0x100 + k} Message{k}: 8 Bench")
        out.append(f' SG_ Speed{k} : 0|16@1+ (0.25,0) [0|16383.75] "rpm" Bench')
        out.append(f' SG_ Temp{k} : 16|8@1- (1,-40) [-40|87] "degC" Bench')
        out.append(f' SG_ Level{k} : 31|12@0+ (0.1,0) [0|409.5] "%" Bench')
        out.append(f' SG_ Count{k} : 60|4@1+ (1,0) [0|15] "" Bench')
        out.append("")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")
    return path


def js_heap_mb(driver):
    metrics = driver.execute_cdp_cmd("Performance.getMetrics", {})["metrics"]
    return next(m["value"] for m in metrics if m["name"] == "JSHeapUsedSize") / 1e6


def renderers_mb():
    """The tabs' own memory (RssAnon of chromium's renderer processes): the
    JS heap and what it does not count, the typed arrays' buffers among it."""
    total = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                command = f.read()
            if b"chromium" not in command or b"--type=renderer" not in command:
                continue
            with open(f"/proc/{pid}/status") as f:
                total += next(int(line.split()[1]) for line in f if line.startswith("RssAnon:"))
        except (OSError, StopIteration):
            continue
    return total / 1024


def engineer(work):
    """The monitor kept open: 300 messages, four signals plotted, --minutes long."""
    dbc = database_of(work, 300)
    feed = os.path.join(work, "engineer.txt")
    with open(feed, "w") as f:
        f.write("".join(f"{0x100 + i % 300:03X}#{i:016X}\n" for i in range(3000)))
    repeat = int(RATE * (MINUTES * 60 + 60) / 3000) + 1
    bus = Bus(feed, RATE, repeat, "--dbc", dbc)
    time.sleep(1.0)
    cpu, wall = cpu_seconds(bus.serve.pid), time.monotonic()
    time.sleep(SPAN_S)
    alone = (cpu_seconds(bus.serve.pid) - cpu) / (time.monotonic() - wall)
    bus.stop()
    bus = Bus(feed, RATE, repeat, "--dbc", dbc)
    driver = browser()
    try:
        driver.execute_cdp_cmd("Performance.enable", {})
        driver.get("about:blank")
        time.sleep(1.0)
        blank = renderers_mb()  # Chromium's own, a blank tab's
        driver.get(f"http://127.0.0.1:{bus.port}/")
        time.sleep(2.0)
        for message, signal in ((0, "Speed0"), (0, "Temp0"), (150, "Level150"), (299, "Count299")):
            driver.find_element("id", "plot-id").clear()
            driver.find_element("id", "plot-id").send_keys(f"{0x100 + message:03X}")
            driver.execute_script(f"const s = document.getElementById('plot-signal'); s.value = '{signal}';"
                                  "s.dispatchEvent(new Event('change'))")
            driver.find_element("id", "plot-add-series").click()
        counts = "return window.zarazoz232.counts"
        time.sleep(2.0)
        before, cpu, wall = driver.execute_script(counts), cpu_seconds(bus.serve.pid), time.monotonic()
        time.sleep(SPAN_S)
        after = driver.execute_script(counts)
        cpu, wall = cpu_seconds(bus.serve.pid) - cpu, time.monotonic() - wall
        updates = (after["draws"] - before["draws"]) / wall
        plotted = len(driver.execute_script("return window.zarazoz232.plotView().series"))
        start_heap, start_tab = js_heap_mb(driver), renderers_mb()
        deadline = time.monotonic() + MINUTES * 60 - SPAN_S - 4
        while time.monotonic() < deadline:
            time.sleep(min(60.0, max(0.0, deadline - time.monotonic())))
        heap, tab = js_heap_mb(driver), renderers_mb()
    finally:
        driver.quit()
    bus.stop()
    for path in (dbc, feed):
        os.remove(path)
    ratio = (cpu / wall) / alone if alone > 0 else float("inf")
    print(f"The monitor kept open: a database of 300 messages of 4 signals, {RATE} frames/s over them, "
          f"{plotted} signals plotted:")
    print(f"  the page: {updates:5.1f} updates/s (goal >= 20: {'met' if updates >= 20 else 'MISSED'})")
    print(f"  serve's CPU: {alone * 100:5.1f} % of a core without the page, {cpu / wall * 100:5.1f} % with it, "
          f"{ratio:.2f}x (goal <= 1.5x: {'met' if ratio <= 1.5 else 'MISSED'})")
    page_mb = tab - blank
    print(f"  the tab's heap: {start_heap:6.1f} MB at the start, {heap:6.1f} MB after {MINUTES:g} minutes; the tab's "
          f"memory with its buffers {start_tab - blank:6.1f} MB, then {page_mb:6.1f} MB beside a blank tab's "
          f"{blank:.1f} MB (goal < 200 MB: {'met' if max(heap, page_mb) < 200 else 'MISSED'})")


def main():
    work = tempfile.mkdtemp(prefix="zarazoz_http_bench_")
    feed, frames_a_pass = feed_of(work, 64)
    repeat = int(RATE * (SPAN_S + 20) / frames_a_pass)

    bus = Bus(feed, RATE, repeat)
    time.sleep(1.0)
    cpu, wall = cpu_seconds(bus.serve.pid), time.monotonic()
    time.sleep(SPAN_S)
    alone = (cpu_seconds(bus.serve.pid) - cpu) / (time.monotonic() - wall)
    bus.stop()
    print(f"serve --http, the emulator feeding {RATE} frames/s of 8 bytes, over {SPAN_S:.0f} s:")
    print(f"  serve's CPU, no browser:      {alone * 100:5.1f} % of a core")
    for identifiers in (64, 2047):
        feed, frames_a_pass = feed_of(work, identifiers)
        cpu, per_second, rate_shown, lost, said = page_under(feed, frames_a_pass)
        fed = [line for line in said.splitlines() if "frames from the adapter" in line]
        updates, fps = per_second["draws"], per_second["animationFrames"]
        print(f"  {identifiers} identifiers, one page open: serve's CPU {cpu * 100:5.1f} % of a core")
        print(f"    the page: {fps:5.1f} frames/s (goal >= 30: {'met' if fps >= 30 else 'MISSED'}), "
              f"{updates:5.1f} trace updates/s (goal >= 5: {'met' if updates >= 5 else 'MISSED'}), "
              f"{per_second['rowsDrawn']:7.0f} table rows written/s")
        print(f"    {per_second['frames']:8.0f} frames/s taken, it shows {rate_shown} frames/s, lost {lost}")
        print(f"    {fed[0].split('serve: ')[1] if fed else said}")
        os.remove(feed)
    engineer(work)
    feed, frames_a_pass = feed_of(work, 64)

    # A page that stops reading, beside a host that reads every frame.
    count = 100000
    link = os.path.join(work, "host")
    bus = Bus(feed, RATE, int(count * 2 / 1000), "--pty", link)
    stalled = socket.socket()
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stalled.connect(("127.0.0.1", bus.port))
    stalled.sendall(b"GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n")
    dump = subprocess.run([TOOL, "-p", link, "dump", "-n", str(count), "-T", "20000"], capture_output=True,
                          text=True, timeout=120)
    said = bus.stop()
    stalled.close()
    got = [int("".join(line.split()[-8:]), 16) for line in dump.stdout.splitlines()]
    whole = len(got) == count and all(b - a == 1 or (a % 1000 == 999 and b % 1000 == 0) for a, b in zip(got, got[1:]))
    browser_line = next((line for line in said.splitlines() if ": browser 127.0.0.1:" in line), "")
    print(f"a page that stops reading beside a host reading {count} frames at {RATE}/s:")
    print(f"  the host: {len(got)} frames, every one in turn: {'met' if whole else 'MISSED'}")
    print(f"  the stalled page: {browser_line.split('serve: ')[-1]}")
    os.remove(feed)
    os.rmdir(work)


if __name__ == "__main__":
    main()
