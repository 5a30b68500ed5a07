"""serve --http: the bus monitor in Debian's chromium, headless, driven by
selenium, against the emulator; and its HTTP as a hostile client sees it."""
import errno
import http.client
import json
import os
import re
import socket
import subprocess
import time

import can
import pytest

from conftest import free_port, run_tool

CHROMIUM, CHROMEDRIVER = "/usr/bin/chromium", "/usr/bin/chromedriver"
try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select
    HAVE_SELENIUM = True
except ImportError:
    HAVE_SELENIUM = False

needs_browser = pytest.mark.skipif(
    not (HAVE_SELENIUM and os.path.exists(CHROMIUM) and os.path.exists(CHROMEDRIVER)),
    reason="needs Debian's chromium, chromium-driver and python3-selenium (scripts/install-deps.sh installs them)")


def wait_for(what, timeout=15.0, every=0.05):
    """what() once it is true, or its last value after `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        got = what()
        if got or time.monotonic() > deadline:
            return got
        time.sleep(every)


class Served:
    """serve --http on the emulator's device, with its closing words once stopped."""

    def __init__(self, tool, device, *args):
        self.port = free_port()
        env = dict(os.environ, DEVO232_COM1=device)
        self.process = subprocess.Popen([tool, "serve", "--http", str(self.port), *args], env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.url = f"http://127.0.0.1:{self.port}/"
        assert wait_for(self._listening, 10), "serve --http did not listen"

    def _listening(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    def stop(self):
        self.process.terminate()
        _, said = self.process.communicate(timeout=10)
        assert self.process.returncode == 0, said
        return said


@pytest.fixture
def serve(tool):
    started = []

    def start(device, *args):
        started.append(Served(tool, device, *args))
        return started[-1]

    yield start
    for s in started:
        if s.process.poll() is None:
            s.process.kill()
            s.process.wait()
        s.process.stderr.close()


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    downloads = tmp_path_factory.mktemp("downloads")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1400,1400",
                     "--disable-gpu", "--no-first-run"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(downloads)})
    driver.downloads = downloads
    yield driver
    driver.quit()


def open_page(browser, served):
    # What the last test's page said as its serve went away is no word of this one.
    browser.get("about:blank")
    browser.get_log("browser")
    browser.get(served.url)
    assert wait_for(lambda: browser.execute_script("return window.zarazoz232 && window.zarazoz232.page.session")), \
        "the page did not connect to serve"


def screenshot(name):
    """Where a test run puts the guide's picture `name`: ZARAZOZ_SCREENSHOTS
    names the folder (docs/, to take them anew); None without it."""
    folder = os.environ.get("ZARAZOZ_SCREENSHOTS")
    return os.path.join(folder, name) if folder else None


def console_errors(browser):
    return [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]


# The identifier table's columns, in the page's order.
COLUMNS = ["id", "message", "count", "rate", "period", "cycle", "len", "data", "text"]


def table(browser, columns=("count", "rate", "period", "len", "data", "text")):
    """The identifier table as text: {id: [the columns asked for]} (by
    default count, rate, period, len, data and text)."""
    rows = browser.execute_script(
        "return [...document.querySelectorAll('#ids tbody tr[data-id]')].map(r => [...r.cells].map(c => c.textContent))")
    at = [COLUMNS.index(c) for c in columns]
    return {r[0]: [r[k] for k in at] for r in rows if r[0]}


def click(browser, element_id):
    browser.find_element(By.ID, element_id).click()


def send_result(browser):
    return browser.find_element(By.ID, "send-result").text


FED_IDS = ["100", "101", "102", "103", "104"]
PER_ID = 40


def delayed_feed(path, gap_s):
    """A log whose frames start `gap_s` after its first (a 7FF marker): the
    page opens in the gap. Five identifiers, PER_ID frames each, 5 ms apart,
    their bytes counting up; then 105 with the bytes of "<b>"."""
    lines = ["(1000.000000) can0 7FF#"]
    t = 1000.0 + gap_s
    for n in range(PER_ID):
        for k, i in enumerate(FED_IDS):
            lines.append(f"({t:.6f}) can0 {i}#{n:02X}{k:02X}{(n * 7) & 0xFF:02X}")
            t += 0.005
    lines.append(f"({t:.6f}) can0 105#3C623E")
    path.write_text("\n".join(lines) + "\n")


@needs_browser
def test_fed_frames_fill_the_trace_and_the_table_and_download_as_play_and_tshark_read_them(
        browser, adapter, serve, tool, tmp_path):
    feed = tmp_path / "feed.log"
    delayed_feed(feed, 3.0)
    emulator = adapter("--feed", str(feed), "--log-timing")
    served = serve(emulator.device)
    open_page(browser, served)
    assert wait_for(lambda: table(browser).get("105")), "the fed frames did not reach the page"
    rows = table(browser)
    for i in FED_IDS:
        assert rows[i][0] == str(PER_ID), (i, rows[i])
        assert rows[i][3] == "[3]"
    # Bytes are text, never markup: "<b>" shows as itself.
    assert rows["105"][5] == "<b>"
    assert browser.execute_script("return document.querySelectorAll('main b').length") == 5  # the page's own figures
    trace = browser.execute_script(
        "return [...document.querySelectorAll('#trace tbody tr:not([hidden])')].map(r => r.cells[1].textContent)")
    assert trace[0] == "105" and set(FED_IDS) <= set(trace)

    # The filter takes dump's notation.
    browser.find_element(By.ID, "filter").send_keys("101:7FF")
    assert wait_for(lambda: set(browser.execute_script(
        "return [...document.querySelectorAll('#trace tbody tr:not([hidden])')].map(r => r.cells[1].textContent)"))
        == {"101"})
    browser.find_element(By.ID, "plot-id").send_keys("101")
    browser.find_element(By.ID, "plot-offset").clear()
    browser.find_element(By.ID, "plot-offset").send_keys("0")
    assert wait_for(lambda: browser.find_element(By.ID, "plot-value").text == f"last {PER_ID - 1}")
    # The word at 1, big endian, scaled: 01 11 (the last n, 39, times 7) is 273.
    browser.find_element(By.ID, "plot-offset").clear()
    browser.find_element(By.ID, "plot-offset").send_keys("1")
    Select(browser.find_element(By.ID, "plot-width")).select_by_value("16")
    Select(browser.find_element(By.ID, "plot-order")).select_by_value("be")
    browser.find_element(By.ID, "plot-scale").clear()
    browser.find_element(By.ID, "plot-scale").send_keys("0.5")
    browser.find_element(By.ID, "plot-add").clear()
    browser.find_element(By.ID, "plot-add").send_keys("10")
    assert wait_for(lambda: browser.find_element(By.ID, "plot-value").text == "last 146.5")
    shot = screenshot("serve-http.png")
    if shot:
        # The whole trace on the picture, then back to 101 alone.
        browser.find_element(By.ID, "filter").clear()
        browser.find_element(By.ID, "filter").send_keys(" ")
        time.sleep(0.3)
        browser.save_screenshot(shot)
        browser.find_element(By.ID, "filter").clear()
        browser.find_element(By.ID, "filter").send_keys("101:7FF")
        time.sleep(0.3)

    # Downloads: what the trace shows (101 alone), as a log play sends and a
    # capture tshark reads.
    click(browser, "download-log")
    click(browser, "download-pcapng")
    log, capture = browser.downloads / "bus.log", browser.downloads / "bus.pcapng"
    assert wait_for(lambda: log.exists() and capture.exists() and capture.stat().st_size > 0)
    lines = log.read_text().splitlines()
    assert len(lines) == PER_ID and all(" COM1 101#" in line for line in lines)
    assert lines[1].endswith("101#010107")
    loop = adapter()
    play = subprocess.run([tool, "-p", loop.device, "play", "-t", str(log)], capture_output=True, text=True,
                          timeout=60)
    assert play.returncode == 0, play.stderr
    assert f"frames received {PER_ID}," in loop.stop()
    decoded = subprocess.run(["/usr/bin/tshark", "-r", str(capture), "-T", "fields", "-e", "can.id", "-e", "data.data"],
                             capture_output=True, text=True, timeout=60)
    assert decoded.returncode == 0, decoded.stderr
    got = [line.split("\t") for line in decoded.stdout.splitlines()]
    assert len(got) == PER_ID and got[1] == ["257", "010107"]
    assert console_errors(browser) == []
    said = served.stop()
    assert "browser" in said


@needs_browser
def test_the_send_panel_sends_once_and_every_n_ms_until_stopped(browser, adapter, serve):
    # Not looped back: the page sees each frame once, when the adapter took it.
    emulator = adapter("--no-loopback")
    served = serve(emulator.device)
    open_page(browser, served)
    frame = browser.find_element(By.ID, "frame")
    frame.clear()
    frame.send_keys("321#CAFE")
    click(browser, "send")
    assert wait_for(lambda: send_result(browser) == "sent 321#CAFE")
    assert wait_for(lambda: table(browser).get("321", [""])[0] == "1")
    assert table(browser)["321"][4] == "CAFE"
    period = browser.find_element(By.ID, "period")
    period.clear()
    period.send_keys("50")
    began = time.monotonic()
    click(browser, "start")
    assert wait_for(lambda: send_result(browser) == "sending 321#CAFE every 50 ms")
    time.sleep(1.0)
    click(browser, "stop")
    assert wait_for(lambda: send_result(browser) == "stopped")
    window = time.monotonic() - began
    time.sleep(0.5)
    seen = int(table(browser)["321"][0])
    # Beside the one sent before: one a period at most, over however long
    # the page took to start and stop it.
    assert 10 <= seen and seen - 1 <= window / 0.05 + 1, (seen, window)
    time.sleep(0.5)
    assert int(table(browser)["321"][0]) == seen, "it went on after Stop"
    # What comes back is text, whatever the user typed.
    frame.clear()
    frame.send_keys("<b>x</b>")
    click(browser, "send")
    assert wait_for(lambda: send_result(browser) == "refused: <b>x</b>: not a frame (123#11AA)")
    assert browser.execute_script("return document.querySelectorAll('#send-result *').length") == 0
    # A frame the adapter cannot carry is refused in the tools' words.
    frame.clear()
    frame.send_keys("12345678#01")
    click(browser, "send")
    assert wait_for(lambda: send_result(browser).startswith("refused: 12345678#01: 29-bit identifier"))
    assert console_errors(browser) == []
    # Closing the page ends its repeated frame: a page opened after it sees none.
    frame.clear()
    frame.send_keys("322#01")
    began = time.monotonic()
    click(browser, "start")
    assert wait_for(lambda: send_result(browser) == "sending 322#01 every 50 ms")
    time.sleep(0.3)
    browser.get("about:blank")
    window = time.monotonic() - began
    time.sleep(0.3)
    open_page(browser, served)
    time.sleep(1.0)
    assert "322" not in table(browser)
    said = served.stop()
    received = int(emulator.stop().split("frames received ")[1].split(",")[0])
    # One a period while the page was there, and one more while serve
    # saw its stream close.
    assert seen + 3 <= received <= seen + window / 0.05 + 2, (seen, received, window, said)


@needs_browser
def test_under_read_only_the_panel_is_refused_and_says_so(browser, adapter, serve):
    emulator = adapter()
    served = serve(emulator.device, "--read-only")
    open_page(browser, served)
    assert browser.find_element(By.ID, "read-only").is_displayed()
    click(browser, "send")
    assert wait_for(lambda: send_result(browser) == "refused: read-only: this server sends nothing onto the bus")
    assert "error" in browser.find_element(By.ID, "send-result").get_attribute("class")
    click(browser, "start")
    assert wait_for(lambda: "read-only" in send_result(browser))
    assert console_errors(browser) == []
    served.stop()
    assert "frames received 0," in emulator.stop()


def held(browser):
    return browser.execute_script("return window.zarazoz232.counts.frames"), \
        int(browser.find_element(By.ID, "held").text.split()[0])


@needs_browser
def test_the_load_figure_follows_the_rate_fed_and_the_trace_pauses(browser, adapter, serve, tmp_path):
    # 200 changes its fifth byte with every frame; the others never change.
    feed = tmp_path / "feed.txt"
    feed.write_text("".join(f"{0x200 + i % 9:03X}#01020304{i:02X}060708\n" for i in range(10)))
    emulator = adapter("--feed", str(feed), "--rate", "200", "--repeat", "1000")
    served = serve(emulator.device)
    open_page(browser, served)
    time.sleep(3.5)
    rate = int(browser.find_element(By.ID, "rate").text)
    share = float(browser.find_element(By.ID, "load").text)
    assert 160 <= rate <= 240, rate
    # 28 characters of 11 bits an 8-byte frame, on 115200 baud.
    assert abs(share - rate * 28 * 11 / 115200 * 100) < 1.0, (rate, share)
    marked = browser.execute_script(
        "return [...document.querySelectorAll('#ids tbody tr')].map(r => "
        "[r.cells[0].textContent, [...r.cells[7].children].map(b => b.classList.contains('changed'))])")
    marks = dict(marked)
    assert marks["200"] == [False] * 4 + [True] + [False] * 3
    assert marks["201"] == [False] * 8
    # Paused, the trace takes nothing and says how much passed by; on again, it takes.
    click(browser, "pause")
    time.sleep(0.1)
    _, before = held(browser)
    time.sleep(0.5)
    assert held(browser)[1] == before and "passed by" in browser.find_element(By.ID, "held").text
    # The count goes on while paused: about 200 a second.
    passed = lambda: int(re.search(r"paused: (\d+) passed by", browser.find_element(By.ID, "held").text).group(1))
    assert wait_for(lambda: passed() >= 50)
    first = passed()
    assert wait_for(lambda: passed() > first)
    click(browser, "pause")
    assert wait_for(lambda: held(browser)[1] > before)
    click(browser, "clear")
    assert wait_for(lambda: held(browser)[1] < before // 4)
    assert console_errors(browser) == []
    served.stop()


@needs_browser
def test_with_every_identifier_the_table_keeps_its_order_and_writes_only_rows_in_sight(
        browser, adapter, serve, tmp_path):
    feed = tmp_path / "every.txt"
    feed.write_text("".join(f"{i:03X}#{i & 0xFF:02X}\n" for i in range(0x7FF, -1, -1)))  # 7FF first, 000 last
    emulator = adapter("--feed", str(feed), "--rate", "20000", "--repeat", "100")
    served = serve(emulator.device)
    open_page(browser, served)
    order = "return [...document.querySelectorAll('#ids tbody tr[data-id]')].map(r => r.dataset.id)"
    assert wait_for(lambda: len(browser.execute_script(order)) == 0x800)
    assert browser.execute_script(order) == [f"{i:03X}" for i in range(0x800)]
    # Every row changes ten times a second; a draw writes those in sight.
    counts = "return window.zarazoz232.counts"
    before = browser.execute_script(counts)
    time.sleep(2.0)
    after = browser.execute_script(counts)
    draws = after["tableDraws"] - before["tableDraws"]
    assert draws >= 5, (before, after)
    assert (after["rowsDrawn"] - before["rowsDrawn"]) / draws < 200, (before, after)
    # A row that comes into sight is written then, with what it has now.
    browser.execute_script("document.getElementById('table-section').scrollTop = 1e9")
    last = ("return [...document.querySelector('#ids tr[data-id=\"7FF\"]').cells].map(c => c.textContent)")
    assert wait_for(lambda: browser.execute_script(last)[0] == "7FF")
    assert browser.execute_script(last)[7].split() == ["FF"] and int(browser.execute_script(last)[2]) > 0
    assert console_errors(browser) == []
    served.stop()


@needs_browser
def test_new_identifiers_side_by_side_take_their_places_among_the_rows(browser, adapter, serve, tool, tmp_path):
    """Several identifiers new in one draw of the table, next to each other
    and below one it has: each goes in its place, not after the last row."""
    link = tmp_path / "host"
    served = serve(adapter().device, "--pty", str(link))
    open_page(browser, served)
    order = "return [...document.querySelectorAll('#ids tbody tr[data-id]')].map(r => r.dataset.id)"

    def send(*frames):
        sent = run_tool(tool, str(link), "send", *frames)
        assert sent.returncode == 0, sent.stderr

    send("104#01")
    assert wait_for(lambda: browser.execute_script(order) == ["104"])
    send("100#01", "101#02", "102#03", "103#04")  # well within one draw of the table
    assert wait_for(lambda: len(browser.execute_script(order)) == 5)
    assert browser.execute_script(order) == ["100", "101", "102", "103", "104"]
    served.stop()


FILTER_CASES = os.path.join(os.path.dirname(__file__), "..", "data", "filter_cases.tsv")


@needs_browser
def test_the_page_filters_as_the_shared_table_says(browser, adapter, serve, tmp_path):
    """The filter notation's table, which dump is held to as well, typed
    into the page's filter box: the trace shows what passes."""
    feed = tmp_path / "feed.txt"
    feed.write_text("100#01\n123#02\n124#03\n1FF#04\n200#05\n7FF#06\n")
    emulator = adapter("--feed", str(feed), "--rate", "60", "--repeat", "100000")
    served = serve(emulator.device)
    open_page(browser, served)
    box = browser.find_element(By.ID, "filter")
    shown = lambda: " ".join(sorted(set(browser.execute_script(
        "return [...document.querySelectorAll('#trace tbody tr')].filter(r => !r.hidden)"
        ".map(r => r.cells[1].textContent)"))))
    assert wait_for(lambda: shown() == "100 123 124 1FF 200 7FF")
    cases = 0
    with open(FILTER_CASES) as table:
        for line in table:
            if not line.strip() or line.startswith("#"):
                continue
            words, expected = line.rstrip("\n").split("\t")
            box.clear()
            box.send_keys(words)
            assert browser.find_element(By.ID, "filter-error").text == "", words
            # Redrawn as frames come; what shows is what the filter passes.
            assert wait_for(lambda: shown() == expected, timeout=5), (words, shown(), expected)
            cases += 1
    assert cases >= 8
    assert console_errors(browser) == []
    served.stop()


CANDUMP_LINES = os.path.join(os.path.dirname(__file__), "..", "data", "candump_lines.tsv")


def _candump_cases():
    with open(CANDUMP_LINES) as table:
        return [line.rstrip("\n").split("\t") for line in table if line.strip() and not line.startswith("#")]


@needs_browser
def test_the_pages_candump_line_is_the_shared_tables(browser, adapter, serve):
    """The table dump's reader is held to: the page writes each line so."""
    served = serve(adapter().device)
    open_page(browser, served)
    for time_us, bus, identifier, data, line in _candump_cases():
        written = browser.execute_script(
            "return window.zarazoz232.logLine(arguments[0], arguments[1], arguments[2], "
            "Uint8Array.from(arguments[3]), arguments[3].length)",
            int(time_us), bus, int(identifier, 16), list(bytes.fromhex(data)))
        assert written == line + "\n", (written, line)
    served.stop()


def test_python_cans_reader_reads_the_shared_tables_candump_lines(tmp_path):
    """python-can's reader of the format, its reference, on the same table."""
    cases = _candump_cases()
    log = tmp_path / "table.log"
    log.write_text("".join(line + "\n" for *_, line in cases))
    read = list(can.CanutilsLogReader(str(log)))
    assert [(round(m.timestamp * 1e6), m.channel, m.arbitration_id, bytes(m.data).hex().upper()) for m in read] == \
        [(int(t), bus, int(i, 16), d) for t, bus, i, d, _ in cases]


# ---- HTTP as any client speaks it ----

def request(port, method, path, body=None, headers=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    connection.request(method, path, body=body, headers=headers or {})
    answer = connection.getresponse()
    result = answer.status, answer.read().decode(), dict(answer.getheaders())
    connection.close()
    return result


def raw(port, data):
    """What serve answers `data` with, until it closes."""
    out = b""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        # A connection turned away at once is reset when its request comes
        # after the answer: the system says so at the send, the shutdown or
        # the read, whichever meets it first.
        try:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
        except OSError as e:
            if e.errno not in (errno.ECONNRESET, errno.ENOTCONN, errno.EPIPE):
                raise
        try:
            while chunk := s.recv(65536):
                out += chunk
        except ConnectionResetError:
            pass
    return out.decode(errors="replace")


SESSION = {"X-Zarazoz232-Session": "1.0"}


@pytest.mark.parametrize("method, path, headers, body, status, said", [
    ("GET", "/", {"Host": "attacker.example:80"}, None, 421, "its own addresses only"),
    ("POST", "/send", {"Origin": "http://attacker.example", **SESSION}, "123#01", 403,
     "only serve's own page sends frames, not http://attacker.example"),
    ("POST", "/send", {}, "123#01", 403, "no X-Zarazoz232-Session"),
    # The page's own requests: what became of the frame, in words.
    ("POST", "/send?every=0", SESSION, "123#01", 200, "refused: every= takes a period of 1 to 60000 ms"),
    ("POST", "/send?every=100", SESSION, "123#01", 200, "refused: that page's stream has ended"),
    ("POST", "/send", SESSION, "nonsense", 200, "refused: nonsense: not a frame (123#11AA)"),
    ("POST", "/send", SESSION, "123#R", 200, "refused: 123#R: remote frame"),
    ("GET", "/send", {}, None, 405, "POST it"),
    ("PUT", "/", {}, "x", 405, "this server takes GET"),
    ("GET", "/../../etc/passwd", {}, None, 404, "no such page"),
], ids=["dns-rebinding", "other-origin", "no-session", "bad-period", "no-stream", "no-frame", "remote-frame",
        "get-send", "put", "path"])
def test_requests_other_than_its_own_pages_are_refused(adapter, serve, method, path, headers, body, status, said):
    served = serve(adapter().device)
    got, text, answer_headers = request(served.port, method, path, body, headers)
    assert (got, said in text) == (status, True), text
    assert answer_headers["Content-Type"] == "text/plain; charset=utf-8"
    assert "default-src 'none'" in answer_headers["Content-Security-Policy"]


def test_the_names_it_answers_to_are_its_own(adapter, serve):
    served = serve(adapter().device)
    machine = socket.gethostname().lower()
    for host, status in ((f"localhost:{served.port}", 200), (f"[::1]:{served.port}", 200), (machine, 200),
                         (f"{machine}.local", 200), ("monitor.localhost", 200),
                         (f"{machine}.attacker.example", 421), ("localhost.attacker.example", 421), ("", 421)):
        assert request(served.port, "GET", "/", headers={"Host": host})[0] == status, host


def test_the_page_comes_from_the_binary_with_a_policy_and_the_notice(adapter, serve):
    served = serve(adapter().device)
    status, page, headers = request(served.port, "GET", "/")
    assert status == 200 and headers["Content-Type"] == "text/html; charset=utf-8"
    assert "without authentication" in page
    assert "script-src 'self'" in headers["Content-Security-Policy"]
    for name, kind in (("/main.js", "text/javascript"), ("/table.js", "text/javascript"), ("/page.css", "text/css")):
        status, _, headers = request(served.port, "GET", name)
        assert status == 200 and headers["Content-Type"].startswith(kind)


@pytest.mark.parametrize("data, said", [
    (b"HELLO THERE\r\n\r\n", "400 Bad Request"),
    (b"GET / HTTP/1.1\r\nHost: localhost\r\nX-Long: " + b"a" * 10000 + b"\r\n\r\n", "413 Payload Too Large"),
    (b"POST /send HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5000\r\n\r\n" + b"1" * 5000, "413 Payload Too Large"),
], ids=["not-http", "long-header", "long-body"])
def test_malformed_requests_get_an_answer_and_serve_goes_on(adapter, serve, data, said):
    served = serve(adapter().device)
    assert said in raw(served.port, data).splitlines()[0]
    assert request(served.port, "GET", "/")[0] == 200


def test_a_browser_that_stops_reading_loses_its_own_frames_and_slows_nobody(adapter, serve, tool, tmp_path):
    count = 40000
    feed = tmp_path / "feed.txt"
    feed.write_text("".join(f"{i % 0x800:03X}#{i:08X}\n" for i in range(count)))
    # Twice over: the host below joins after the feed has begun.
    emulator = adapter("--feed", str(feed), "--rate", "8000", "--repeat", "2")
    link = tmp_path / "host"
    served = serve(emulator.device, "--pty", str(link))
    stalled = socket.socket()
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stalled.connect(("127.0.0.1", served.port))
    stalled.sendall(b"GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n")
    dump = subprocess.run([tool, "-p", str(link), "dump", "-n", str(count), "-T", "20000"], capture_output=True,
                          text=True, timeout=120)
    assert dump.returncode == 0, dump.stderr
    # Every frame in turn from the first the host saw: none lost.
    got = [int("".join(line.split()[-4:]), 16) for line in dump.stdout.splitlines()]
    assert got == [(got[0] + k) % count for k in range(count)]
    said = served.stop()
    stalled.close()
    browser_line = next(line for line in said.splitlines() if ": browser 127.0.0.1:" in line)
    assert int(browser_line.split("dropped ")[1].split(",")[0]) > 0, said
    assert "(dropped 0," in said, said


def test_a_closed_stream_frees_its_place(adapter, serve):
    served = serve(adapter().device, "--max-clients", "1")

    def stream():
        # Turned away while the connection that found serve listening still counts.
        s = socket.create_connection(("127.0.0.1", served.port))
        s.sendall(b"GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n")
        got = b""
        try:
            while b"event: hello" not in got and b"503" not in got:
                got += s.recv(4096)
        except ConnectionResetError:
            pass
        if b"event: hello" in got:
            return s
        s.close()
        return None

    first = wait_for(stream, 5, 0.1)
    assert first is not None
    # Told why, when the answer arrives before the request does.
    turned_away = raw(served.port, b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
    assert turned_away == "" or (turned_away.startswith("HTTP/1.1 503") and "too many clients: at most 1" in turned_away)
    with socket.create_connection(("127.0.0.1", served.port), timeout=10) as s:
        assert b"too many clients: at most 1" in s.recv(4096)
    first.close()
    assert wait_for(lambda: request(served.port, "GET", "/")[0] == 200, 5)


def test_allow_turns_away_a_browser_from_elsewhere(adapter, serve):
    served = serve(adapter().device, "--allow", "192.0.2.0/24")
    with socket.create_connection(("127.0.0.1", served.port), timeout=10) as s:
        answer = b""
        try:
            while chunk := s.recv(4096):
                answer += chunk
        except ConnectionResetError:
            pass
    assert answer == b""  # closed at once, as every listener does
    assert "refused 127.0.0.1:" in served.stop()


# ---- signals by name: a database of serve's own and one opened in the page

DBC = os.path.join(os.path.dirname(__file__), "..", "data", "dbc", "body.dbc")


def database_feed(path, gap_s):
    """A 7FF marker, then after `gap_s` frames of every message of body.dbc
    (a multiplexed one by both its values), the last 300 ten times."""
    lines = ["(1000.000000) can0 7FF#"]
    t = 1000.0 + gap_s
    frames = ["100#401F3C2C01000050", "200#35A02F0FA0000000", "300#01E80300000000AA", "300#0238FF0000000050",
              "400#00002040"] + ["300#01E80300000000AA"] * 10
    for f in frames:
        lines.append(f"({t:.6f}) can0 {f}")
        t += 0.01
    path.write_text("\n".join(lines) + "\n")
    return frames


def dumped_decoding(tool, adapter, feed, count):
    """What dump --dbc says of each identifier's last frame: {id: decoded}."""
    run = run_tool(tool, adapter("--feed", str(feed)).device, "dump", "--dbc", DBC, "-n", str(count))
    assert run.returncode == 0, run.stderr
    return {line.split()[1]: line.split(" :: ", 1)[1] for line in run.stdout.splitlines() if " :: " in line}


@needs_browser
def test_a_database_names_the_table_opens_signals_and_decodes_the_trace_as_dump_does(
        browser, adapter, serve, tool, tmp_path):
    feed = tmp_path / "feed.log"
    frames = database_feed(feed, 3.0)
    expected = dumped_decoding(tool, adapter, feed, len(frames) + 1)
    served = serve(adapter("--feed", str(feed), "--log-timing").device, "--dbc", DBC)
    open_page(browser, served)
    assert wait_for(lambda: table(browser, ("count",)).get("300", ["0"])[0] == "12")
    names = table(browser, ("message", "cycle"))
    assert names["100"] == ["EngineData", "10"] and names["300"] == ["Diagnostics", "100"] and names["7FF"] == ["", ""]
    # The trace decodes each frame as dump --dbc does.
    trace = browser.execute_script("return [...document.querySelectorAll('#trace tbody tr:not([hidden])')]"
                                   ".map(r => [r.cells[1].textContent, r.cells[5].textContent])")
    newest = {}
    for ident, decoded in trace:
        newest.setdefault(ident, decoded)
    for ident in ("100", "200", "300", "400"):
        assert newest[ident] == expected[ident], ident
    # A row's name opens its signals, live; again, it closes them.
    browser.find_element(By.CSS_SELECTOR, "#ids tr[data-id='100'] td.name").click()
    signals = lambda: browser.execute_script(
        "const r = document.querySelector('#ids tr[data-id=\"100\"]').nextElementSibling;"
        "return r && r.classList.contains('signals') ? r.textContent : null")
    assert wait_for(lambda: signals() is not None)
    assert signals().splitlines() == [part.strip() for part in expected["100"][len("EngineData("):-1].split(", ")]
    browser.find_element(By.CSS_SELECTOR, "#ids tr[data-id='100'] td.name").click()
    assert wait_for(lambda: signals() is None)
    # The filter takes a message's name.
    browser.find_element(By.ID, "filter").send_keys("GearboxInfo")
    assert wait_for(lambda: set(browser.execute_script(
        "return [...document.querySelectorAll('#trace tbody tr:not([hidden])')].map(r => r.cells[1].textContent)"))
        == {"200"})
    browser.find_element(By.ID, "filter").send_keys(" NoSuchMessage")
    assert wait_for(lambda: "NoSuchMessage" in browser.find_element(By.ID, "filter-error").text)
    # The plot takes a signal by name.
    browser.find_element(By.ID, "plot-id").send_keys("100")
    Select(browser.find_element(By.ID, "plot-signal")).select_by_value("EngineSpeed")
    assert wait_for(lambda: browser.find_element(By.ID, "plot-value").text == "last 2000")
    # Sorted by a column when asked, and back the other way.
    counts = lambda: [int(r[0]) for r in table(browser, ("count",)).values()]
    browser.find_element(By.CSS_SELECTOR, "#ids th[data-sort='count']").click()
    assert counts() == sorted(counts())
    browser.find_element(By.CSS_SELECTOR, "#ids th[data-sort='count']").click()
    assert counts() == sorted(counts(), reverse=True) and counts()[0] == 12
    # Each column sorts, numbers as numbers and names as text (rows of no message last).
    number = lambda text: float(text.strip("[]")) if text.strip("[]") else float("inf")
    for column, key in (("id", lambda t: int(t, 16)), ("message", lambda t: t or "\uffff"), ("count", number),
                        ("period", number), ("cycle", number), ("len", number)):
        head = {"id": "id", "message": "name", "len": "length"}.get(column, column)
        browser.find_element(By.CSS_SELECTOR, f"#ids th[data-sort='{head}']").click()
        got = [r[0] for r in table(browser, (column,)).values()]
        if got != sorted(got, key=key):  # it was sorted by it already: now the other way
            browser.find_element(By.CSS_SELECTOR, f"#ids th[data-sort='{head}']").click()
            got = [r[0] for r in table(browser, (column,)).values()]
        assert got == sorted(got, key=key), (column, got)
    # The bus has gone quiet: its rows are marked silent, with when they were last heard.
    assert wait_for(lambda: table(browser, ("text",))["100"][0].startswith("silent since "), timeout=10)
    assert "silent" in browser.find_element(By.CSS_SELECTOR, "#ids tr[data-id='100']").get_attribute("class")
    assert console_errors(browser) == []
    served.stop()


@needs_browser
def test_a_database_opened_in_the_page_is_read_by_serve_and_its_faults_are_said(browser, adapter, serve, tmp_path):
    feed = tmp_path / "feed.log"
    database_feed(feed, 2.0)
    served = serve(adapter("--feed", str(feed), "--log-timing").device)
    open_page(browser, served)
    assert browser.find_element(By.ID, "database-state").text == "no database"
    bad = tmp_path / "bad.dbc"
    bad.write_text('VERSION ""\n\nBO_ 256 EngineData: 8 Engine\n SG_ EngineSpeed : zero|16@1+ (1,0) [0|1] "" X\n')
    browser.find_element(By.ID, "database-file").send_keys(str(bad))
    assert wait_for(lambda: browser.find_element(By.ID, "database-error").text.startswith("bad.dbc:4: "))
    browser.find_element(By.ID, "database-file").send_keys(os.path.abspath(DBC))
    assert wait_for(lambda: browser.find_element(By.ID, "database-error").text == "")
    assert wait_for(lambda: table(browser, ("message",)).get("100") == ["EngineData"])
    assert "body.dbc" in browser.find_element(By.ID, "database-state").text
    assert console_errors(browser) == []
    served.stop()


def test_databases_are_read_for_serves_own_page_only_and_within_bounds(adapter, serve):
    served = serve(adapter().device, "--dbc", DBC)
    status, own, _ = request(served.port, "GET", "/database.json")
    own = json.loads(own)
    assert [m["name"] for m in own["messages"]][:2] == ["EngineData", "GearboxInfo"]
    text = open(DBC, encoding="cp1252").read().encode("cp1252")
    cases = [
        ({}, text, 403, "no X-Zarazoz232-Session"),
        ({"X-Zarazoz232-Session": "1.x", "Origin": "http://evil.example"}, text, 403, "not http://evil.example"),
        ({"X-Zarazoz232-Session": "1.x"}, b"x" * (8 * 1024 * 1024 + 10), 413, "a database of at most 8 MB"),
    ]
    for headers, body, status, said in cases:
        try:
            got_status, got, _ = request(served.port, "POST", "/database?name=body.dbc", body, headers)
        except (ConnectionResetError, BrokenPipeError):  # refused before the body was all sent
            got_status, got = 413, "a database of at most 8 MB"
        assert (got_status, said in got) == (status, True), (headers, got_status, got[:200])
    status, got, _ = request(served.port, "POST", "/database?name=../../etc/x.dbc", b"BO_ x",
                             {"X-Zarazoz232-Session": "1.x"})
    assert status == 200 and json.loads(got)["error"].startswith("....etcx.dbc:1: ")
    served.stop()


@needs_browser
def test_the_send_panel_composes_a_message_from_its_signals_and_repeats_several(browser, adapter, serve, tool):
    emulator = adapter("--no-loopback")
    served = serve(emulator.device, "--dbc", DBC)
    open_page(browser, served)
    assert wait_for(lambda: len(Select(browser.find_element(By.ID, "message")).options) > 3)
    Select(browser.find_element(By.ID, "message")).select_by_value("EngineData")
    field = lambda name: browser.find_element(By.CSS_SELECTOR, f"#signal-inputs [data-signal='{name}']")
    field("EngineSpeed").send_keys("2000")
    field("CoolantTemp").send_keys("80")
    click(browser, "send")
    # serve encodes it as send --dbc does: the same frame.
    expected = run_tool(tool, adapter().device, "send", "--dbc", DBC, "-w", "2000", "EngineData", "EngineSpeed=2000",
                        "CoolantTemp=80").stdout.split(" :: ")[0].split()
    frame = f"{expected[1]}#{''.join(expected[3:])}"
    assert wait_for(lambda: send_result(browser) == f"sent {frame}"), (send_result(browser), expected)
    # A value outside the signal's range is refused in the encoder's words.
    field("CoolantTemp").clear()
    field("CoolantTemp").send_keys("300")
    click(browser, "send")
    assert wait_for(lambda: send_result(browser).startswith("refused: EngineData EngineSpeed=2000 CoolantTemp=300: ")), send_result(browser)
    assert send_result(browser).endswith("CoolantTemp: 300 is outside its range, -40 to 215")
    # Two frames repeating at once, each with its period and its own Stop.
    field("CoolantTemp").clear()
    period = browser.find_element(By.ID, "period")
    period.clear()
    period.send_keys("50")
    click(browser, "start")
    assert wait_for(lambda: send_result(browser).startswith("sending 100#"))
    Select(browser.find_element(By.ID, "message")).select_by_value("")
    browser.find_element(By.ID, "frame").clear()
    browser.find_element(By.ID, "frame").send_keys("321#01")
    period.clear()
    period.send_keys("100")
    click(browser, "start")
    jobs = lambda: browser.execute_script("return [...document.querySelectorAll('#jobs li')].map(li => li.textContent)")
    assert wait_for(lambda: len(jobs()) == 2)
    assert jobs()[0].startswith("100#") and "every 50 ms" in jobs()[0] and jobs()[1].startswith("321#01 every 100 ms")
    browser.execute_script("document.querySelector(\"#jobs li[data-job='1'] button\").click()")
    assert wait_for(lambda: len(jobs()) == 1 and jobs()[0].startswith("321#01"))
    time.sleep(0.3)
    counted = lambda: {k: int(v[0]) for k, v in table(browser, ("count",)).items()}
    before = counted()
    time.sleep(1.0)
    after = counted()
    assert after["100"] == before["100"] and after["321"] > before["321"]
    click(browser, "stop")
    assert wait_for(lambda: jobs() == [])
    assert console_errors(browser) == []
    served.stop()


@needs_browser
def test_the_trace_scrolls_through_all_it_holds_and_stays_on_its_frames_when_scrolled_away(
        browser, adapter, serve, tmp_path):
    feed = tmp_path / "feed.log"
    lines = ["(1000.000000) can0 7FF#"]
    lines += [f"({1002.0 + i * 0.0002:.6f}) can0 {0x100 + i % 16:03X}#{i:08X}" for i in range(5000)]
    # Then more, once the view has been scrolled away.
    lines += [f"({1006.0 + i * 0.001:.6f}) can0 {0x100 + i % 16:03X}#{5000 + i:08X}" for i in range(500)]
    feed.write_text("\n".join(lines) + "\n")
    served = serve(adapter("--feed", str(feed), "--log-timing").device)
    open_page(browser, served)
    shown = ("return [...document.querySelectorAll('#trace tbody tr.frame:not([hidden])')]"
             ".map(r => r.cells[3].textContent.replaceAll(' ', ''))")
    assert wait_for(lambda: browser.execute_script(shown)[:1] == [f"{4999:08X}"])
    # Only the rows in sight are made, however much is held.
    assert len(browser.execute_script("return document.querySelectorAll('#trace tbody tr')")) < 60
    # The oldest held is there at the end of the scroll.
    browser.execute_script("const v = document.getElementById('trace-scroll'); v.scrollTop = v.scrollHeight")
    assert wait_for(lambda: browser.execute_script(shown)[-2:] == ["00000000", ""])  # and the 7FF marker
    # Scrolled to the middle, the view keeps its frames while more come.
    browser.execute_script("document.getElementById('trace-scroll').scrollTop = 20 * 100")
    time.sleep(0.3)
    top = browser.execute_script(shown)[0]
    assert wait_for(lambda: f"{5499:08X}" in browser.execute_script(
        "return window.zarazoz232.logText().slice(-40)"), timeout=20)
    time.sleep(0.3)
    assert browser.execute_script(shown)[0] == top
    # Back at the top, it follows the newest.
    browser.execute_script("document.getElementById('trace-scroll').scrollTop = 0")
    assert wait_for(lambda: browser.execute_script(shown)[0] == f"{5499:08X}")
    assert console_errors(browser) == []
    served.stop()


@needs_browser
def test_plots_of_several_signals_with_their_axes_readout_zoom_and_history_while_paused(
        browser, adapter, serve, tmp_path):
    feed = tmp_path / "feed.txt"
    # EngineData at 200 frames/s, its speed and temperature changing; 7DF with 2 bytes.
    feed.write_text("".join(f"100#{(i * 40) & 0xFF:02X}{(i * 40) >> 8 & 0xFF:02X}{40 + i % 50:02X}0000000000\n"
                            f"7DF#02{i & 0xFF:02X}\n" for i in range(200)))
    served = serve(adapter("--feed", str(feed), "--rate", "400", "--repeat", "100").device, "--dbc", DBC)
    open_page(browser, served)
    browser.find_element(By.ID, "plot-id").send_keys("100")
    Select(browser.find_element(By.ID, "plot-signal")).select_by_value("EngineSpeed")
    click(browser, "plot-add-series")
    Select(browser.find_element(By.ID, "plot-signal")).select_by_value("CoolantTemp")
    click(browser, "plot-add-series")
    # A byte past the end of 7DF's frames cannot be drawn, and says why.
    browser.find_element(By.ID, "plot-id").clear()
    browser.find_element(By.ID, "plot-id").send_keys("7DF")
    browser.find_element(By.ID, "plot-offset").clear()
    browser.find_element(By.ID, "plot-offset").send_keys("5")
    assert wait_for(lambda: browser.find_element(By.ID, "plot-value").text ==
                    "7DF's frames have 2 bytes: no byte at 5")
    browser.find_element(By.ID, "plot-offset").clear()
    browser.find_element(By.ID, "plot-offset").send_keys("1")
    view = lambda: browser.execute_script("return window.zarazoz232.plotView()")
    assert wait_for(lambda: [s["count"] > 0 for s in view()["series"]] == [True, True, True])
    series = view()["series"]
    assert [(s["label"], s["unit"]) for s in series] == [("7DF byte 1", ""), ("EngineData.EngineSpeed", "rpm"),
                                                           ("EngineData.CoolantTemp", "°C")]
    assert len({s["colour"] for s in series}) == 3
    # The readout at the pointer names each series and its value there.
    ActionChains(browser).move_to_element(browser.find_element(By.ID, "plot")).perform()
    assert wait_for(lambda: "EngineData.EngineSpeed: " in browser.find_element(By.ID, "plot-readout").text)
    assert " rpm" in browser.find_element(By.ID, "plot-readout").text
    # Zoom on time with the wheel; Live goes back to following.
    browser.execute_script("document.getElementById('plot').dispatchEvent(new WheelEvent('wheel', "
                           "{deltaY: -100, clientX: 400, clientY: 100, bubbles: true, cancelable: true}))")
    zoomed = view()
    assert zoomed["spanUs"] < 30e6 and not zoomed["live"]
    click(browser, "plot-live")
    assert view()["live"] and view()["spanUs"] == 30e6
    # Paused, the trace stands still; the plots keep their history.
    click(browser, "pause")
    before = [s["count"] for s in view()["series"]]
    time.sleep(1.0)
    assert all(a > b for a, b in zip([s["count"] for s in view()["series"]], before))
    click(browser, "pause")
    shot = screenshot("serve-http-signals.png")
    if shot:
        time.sleep(1.0)
        browser.find_element(By.CSS_SELECTOR, "#ids tr[data-id='100'] td.name").click()
        browser.execute_script("document.getElementById('plot-section').scrollIntoView()")
        time.sleep(0.5)
        browser.save_screenshot(shot)
    # Removed, a series goes.
    browser.find_element(By.CSS_SELECTOR, "#plot-series li button").click()
    assert wait_for(lambda: [s["label"] for s in view()["series"]] == ["7DF byte 1", "EngineData.CoolantTemp"])
    assert console_errors(browser) == []
    served.stop()


@needs_browser
def test_the_layout_uses_the_width_and_never_scrolls_sideways_on_a_phone(browser, adapter, serve, tmp_path):
    feed = tmp_path / "feed.log"
    database_feed(feed, 1.0)
    served = serve(adapter("--feed", str(feed), "--log-timing", "--repeat", "50").device, "--dbc", DBC)
    sideways = ("const d = document.documentElement; return [d.scrollWidth > d.clientWidth,"
                " ...[...document.querySelectorAll('table')].map(t => t.parentElement.scrollWidth >"
                " t.parentElement.clientWidth + 1)]")
    columns = ("const table = document.getElementById('table-section').getBoundingClientRect();"
               "const plot = document.getElementById('plot-section').getBoundingClientRect();"
               "return [table.top === plot.top, table.right <= plot.left]")
    try:
        browser.set_window_size(1400, 1200)
        open_page(browser, served)
        assert wait_for(lambda: table(browser, ("message",)).get("100") == ["EngineData"])
        # Two columns side by side on a wide screen.
        assert browser.execute_script(columns) == [True, True]
        assert not any(browser.execute_script(sideways))
        browser.set_window_size(390, 844)
        time.sleep(0.5)
        assert browser.execute_script(columns)[0] is False  # one column
        browser.find_element(By.CSS_SELECTOR, "#ids tr[data-id='100'] td.name").click()
        time.sleep(0.5)
        shot = screenshot("serve-http-phone.png")
        if shot:
            browser.save_screenshot(shot)
        assert browser.execute_script(sideways) == [False] * (1 + len(browser.find_elements(By.TAG_NAME, "table")))
    finally:
        browser.set_window_size(1400, 1400)
    assert console_errors(browser) == []
    served.stop()


def test_a_pages_repeated_frames_and_kept_databases_are_bounded(adapter, serve):
    """Raw HTTP, as the page speaks it: a stream gives the session; at most
    16 jobs repeat, numbered 1 to 16; of the databases a page opened, the
    last four compose its frames."""
    served = serve(adapter().device)
    stream = http.client.HTTPConnection("127.0.0.1", served.port, timeout=10)
    stream.request("GET", "/events")
    events = stream.getresponse()
    assert events.fp.readline() == b"event: hello\n"
    session = {"X-Zarazoz232-Session": json.loads(events.fp.readline().decode()[len("data: "):])["session"]}
    post = lambda path, body: request(served.port, "POST", path, body, session)[1].strip()
    for job in (0, 17):
        assert post(f"/send?every=100&job={job}", "123#01") == "refused: job= takes 1 to 16"
    for job in range(1, 17):
        assert post(f"/send?every=1000&job={job}", f"1{job:02X}#01") == f"sending 1{job:02X}#01 every 1000 ms"
    # Job 16 again takes a new frame in its place: still sixteen.
    assert post("/send?every=1000&job=16", "1FF#02") == "sending 1FF#02 every 1000 ms"
    assert post("/stop", "") == "stopped"
    for k in range(5):
        said = json.loads(post(f"/database?name=db{k}.dbc", f'VERSION ""\n\nBO_ {0x600 + k} Only{k}: 1 X\n'
                                                          f' SG_ Value{k} : 0|8@1+ (1,0) [0|255] "" X\n'))
        assert [m["name"] for m in said["database"]["messages"]] == [f"Only{k}"]
    # The first of five is no longer kept; the last four are.
    assert post("/send", "Only0 Value0=1").startswith("refused: Only0 Value0=1: not a frame")
    for k in range(1, 5):
        assert post("/send", f"Only{k} Value{k}=7") == f"sent {0x600 + k:03X}#07"
    stream.close()
    served.stop()


@needs_browser
def test_the_plot_holds_at_most_eight_series(browser, adapter, serve):
    served = serve(adapter().device)
    open_page(browser, served)
    for k in range(10):
        browser.find_element(By.ID, "plot-id").clear()
        browser.find_element(By.ID, "plot-id").send_keys(f"{0x100 + k:03X}")
        click(browser, "plot-add-series")
    assert wait_for(lambda: len(browser.find_elements(By.CSS_SELECTOR, "#plot-series li")) == 8)
    time.sleep(0.3)
    assert len(browser.find_elements(By.CSS_SELECTOR, "#plot-series li")) == 8
    served.stop()
