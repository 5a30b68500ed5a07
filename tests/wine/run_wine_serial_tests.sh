#!/usr/bin/env bash
# Maps COM1..COM4 of the Wine prefix to adapter emulators on pseudo-terminals
# and runs the Windows serial tests against them.
# Usage: run_wine_serial_tests.sh ADAPTER_COMMAND TEST_EXE HOST_TOOL_EXE C89_HOST_EXE MODULE_DLL [gtest options]
set -euo pipefail
adapter=$1 tests=$2 tool=$3 c89_host=$4 module=$5
shift 5
: "${WINEPREFIX:?WINEPREFIX must name the Wine prefix}"
export WINEDEBUG=${WINEDEBUG:--all}

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  wineserver -k >/dev/null 2>&1 || true
  for n in 1 2 3 4 5 6; do cat "$work/com$n.out" 2>/dev/null | sed "s/^/COM$n emulator: /" >&2 || true; done
  rm -rf "$work"
}
trap cleanup EXIT

first_line() {  # first_line FILE: the first line a program started writes there, within 10 s
  for _ in $(seq 200); do
    [[ -s $1 ]] && break
    sleep 0.05
  done
  head -n 1 "$1" | tr -d '\r'
}

declare -A device
start() {  # start N ARGS...: an emulator for COMN
  local n=$1
  shift
  "$adapter" "$@" >"$work/com$n.out" &
  pids+=($!)
  for _ in $(seq 100); do
    [[ -s "$work/com$n.out" ]] && break
    sleep 0.05
  done
  device[$n]=$(head -n 1 "$work/com$n.out")
}

start 1
start 2 --handshake none
start 3 --handshake wrong
start 4 --vanish-after 1
echo "123#11" >"$work/one.txt"
start 5 --feed "$work/one.txt"

# Wine takes its COM ports from the registry when its device manager starts.
wineserver -k >/dev/null 2>&1 || true
for n in 1 2 3 4 5; do
  wine reg add 'HKLM\Software\Wine\Ports' /v "COM$n" /t REG_SZ /d "${device[$n]}" /f >/dev/null 2>&1
done
wineserver -k >/dev/null 2>&1 || true
# Wine's serial layer hands a pseudo-terminal to its server as controlling
# terminal; the hang-up of a vanishing adapter then makes the server dump its
# state on stderr. Its own output is of no use here.
wineserver -p10 >/dev/null 2>&1

wine "$tests" "$@"

# The host tool as a Windows user runs it: a frame out and its echo back.
echo=$(wine "$tool" -w 2000 send 123#11AA 2>&1 | tr -d '\r')
if [[ $echo != "  COM1  123   [2]  11 AA" ]]; then
  echo "zarazoz232.exe send: unexpected output: $echo" >&2
  exit 1
fi
echo "zarazoz232.exe send: echo received"

# A dump whose adapter vanishes says so and ends, as on Linux. The emulator
# goes once the dump has printed the frame it feeds after the handshake.
wine "$tool" -p COM5 dump >"$work/dump.out" 2>"$work/dump.err" &
dump=$!
for _ in $(seq 600); do
  grep -q "123" "$work/dump.out" && break
  kill -0 "$dump" 2>/dev/null || break
  sleep 0.05
done
kill -9 "${pids[4]}"
for _ in $(seq 100); do
  kill -0 "$dump" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$dump" 2>/dev/null; then
  kill "$dump"
  echo "zarazoz232.exe dump: did not notice the vanished adapter in 10 s" >&2
  exit 1
fi
status=0
wait "$dump" || status=$?
said=$(tr -d '\r' <"$work/dump.err")
if [[ $status -ne 1 || $said != "zarazoz232: COM5 ("*"): the port failed: the device went away" ]]; then
  echo "zarazoz232.exe dump: exit $status, said: $said" >&2
  exit 1
fi
echo "zarazoz232.exe dump: noticed the vanished adapter"

# An adapter on the network, reached over Winsock: the emulator behind
# Debian's ser2net, through its Telnet (RFC 2217) and its raw accepter.
free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
start 6
for accepter in "telnet(rfc2217),tcp" tcp; do
  port=$(free_port)
  /usr/sbin/ser2net -n -u -Y "connection: &port#  accepter: $accepter,127.0.0.1,$port#  connector: serialdev,${device[6]},115200n82,local" \
    </dev/null >/dev/null 2>&1 &
  pids+=($!)
  listening=$(printf '0100007F:%04X' "$port")
  for _ in $(seq 200); do
    awk '$4 == "0A" { print $2 }' /proc/net/tcp | grep -qx "$listening" && break
    sleep 0.05
  done
  url=rfc2217://127.0.0.1:$port
  [[ $accepter == tcp ]] && url=socket://127.0.0.1:$port
  echo=$(wine "$tool" -p "$url" -w 2000 send 123#11AA 2>&1 | tr -d '\r')
  if [[ $echo != "  127.0.0.1:$port  123   [2]  11 AA" ]]; then
    echo "zarazoz232.exe -p $url send: unexpected output: $echo" >&2
    exit 1
  fi
  echo "zarazoz232.exe -p $url send: echo received"
done
url=rfc2217://127.0.0.1:$(free_port)
status=0
said=$(wine "$tool" -p "$url" send 123#11 2>&1 | tr -d '\r') || status=$?
if [[ $status -ne 1 || $said != "zarazoz232: $url: connection refused: nothing listens at that port" ]]; then
  echo "zarazoz232.exe -p $url send: exit $status, said: $said" >&2
  exit 1
fi
echo "zarazoz232.exe: a refused connection says so"

# The Windows tool's help tells what this build does: no captures read, COMn
# ports in the examples.
help=$(wine "$tool" --help 2>&1 | tr -d '\r')
play_help=$(wine "$tool" play --help 2>&1 | tr -d '\r')
convert_help=$(wine "$tool" convert --help 2>&1 | tr -d '\r')
if [[ $help == *"/dev/tty"* || $help != *"zarazoz232 -p COM3 dump"* || $play_help == *pcapng* ||
      $convert_help != *"This build reads no captures"* || $convert_help == *"IN is read by its content"* ]]; then
  echo "zarazoz232.exe --help: untrue for this build:" >&2
  printf '%s\n---\n%s\n---\n%s\n' "$help" "$play_help" "$convert_help" >&2
  exit 1
fi
echo "zarazoz232.exe --help: true for this build"

# The logs of the field's tools on Windows too: BLF's containers are packed
# by the zlib linked into the tool.
printf '(1700000000.000100) can0 123#11AA\n(1700000000.000200) can1 12345678#0102\n' >"$work/bus.log"
if ! wine "$tool" convert "$(winepath -w "$work/bus.log")" "$(winepath -w "$work/bus.blf")" >/dev/null 2>&1 ||
   ! wine "$tool" convert "$(winepath -w "$work/bus.blf")" "$(winepath -w "$work/back.log")" >/dev/null 2>&1 ||
   [[ $(tr -d '\r' <"$work/back.log") != $'(1700000000.000100) 1 123#11AA\n(1700000000.000200) 2 12345678#0102' ]]; then
  echo "zarazoz232.exe convert: a BLF log did not come back as it went" >&2
  cat "$work/back.log" >&2 2>/dev/null
  exit 1
fi
echo "zarazoz232.exe convert: a BLF log comes back as it went"

# The port list, held against Wine's own map of the serial ports.
listed=$(wine "$tool" ports -n 2>&1 | tr -d '\r' | sort)
mapped=$(wine reg query 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' 2>/dev/null | tr -d '\r' |
  sed -n 's/.*REG_SZ[[:space:]]*//p' | sort)
if [[ -z $mapped || $listed != "$mapped" ]]; then
  echo "zarazoz232.exe ports: listed $listed; Wine maps $mapped" >&2
  exit 1
fi
echo "zarazoz232.exe ports: the ports Wine maps"

# Without hardware, as a Windows user starts: the Windows emulator on a
# loopback port and the tool reaching it as socket://, and demo.
emulator=$(dirname "$tool")/zarazoz232-adapter.exe
wine "$emulator" --listen 0 >"$work/windows-emulator.out" 2>&1 &
pids+=($!)
url=$(first_line "$work/windows-emulator.out")
echo=$(wine "$tool" -p "$url" -w 2000 send 123#11AA 2>&1 | tr -d '\r')
if [[ $url != socket://127.0.0.1:* || $echo != "  127.0.0.1:${url##*:}  123   [2]  11 AA" ]]; then
  echo "zarazoz232-adapter.exe --listen: $url, the tool got: $echo" >&2
  exit 1
fi
echo "zarazoz232-adapter.exe --listen: the tool's echo received"
demo=$(wine "$tool" demo 2>&1 | tr -d '\r')
if [[ $demo != "adapter emulator on socket://127.0.0.1:"* ||
      $demo != *"emulator: 1 handshake(s), 4 frame(s) received, 0 checksum error(s)" ]]; then
  echo "zarazoz232.exe demo: $demo" >&2
  exit 1
fi
echo "zarazoz232.exe demo: the tour ran"

# One bus, shared over TCP. python-can's own socketcand client on Linux, in
# the background: it waits for FIRST, then sends 321#DEAD; it says "ready"
# once open.
free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# N different free ports at once (one after another, the same may come twice).
free_ports() { /usr/bin/python3 -c 'import socket, sys
held = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in held: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in held))' "$1"; }
listening() { /usr/bin/python3 -c 'import socket, sys
try:
    socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1).close()
except OSError:
    sys.exit(1)' "$1"; }
python_peer() {  # python_peer PORT FIRST_ID OUT
  /usr/bin/python3 - "$@" <<'PYTHON' &
import sys, time, can
port, first, out = int(sys.argv[1]), int(sys.argv[2], 16), sys.argv[3]
with can.Bus(interface="socketcand", channel="can0", host="127.0.0.1", port=port) as bus, open(out, "w") as said:
    time.sleep(0.2)
    said.write("ready\n")
    said.flush()
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        m = bus.recv(timeout=1.0)
        if m is not None and m.arbitration_id == first:
            said.write("got %03X#%s\n" % (m.arbitration_id, bytes(m.data).hex().upper()))
            said.flush()
            break
    bus.send(can.Message(arbitration_id=0x321, data=b"\xde\xad", is_extended_id=False))
    time.sleep(1.0)
PYTHON
  pids+=($!)
  for _ in $(seq 200); do
    [[ -s $3 ]] && break
    sleep 0.05
  done
}
# Ctrl-C to the Windows process itself (a 64-bit Wine runs it behind a
# launcher that passes no signal on), then 10 s for it to end.
interrupt_windows() {  # interrupt_windows PATTERN PID
  pkill -INT -f "$1" || true
  for _ in $(seq 200); do
    kill -0 "$2" 2>/dev/null || return 0
    sleep 0.05
  done
  kill -9 "$2" 2>/dev/null || true
}

wait_listening() {
  for _ in $(seq 200); do
    listening "$1" && return 0
    sleep 0.05
  done
  return 1
}

# A C89 host of the DLL under Wine and python-can on Linux, on the native
# serve's --listen and --socketcand: each sees the other's frame.
native_tool=$(dirname "$adapter")/zarazoz232
"$adapter" --no-loopback >"$work/shared.out" &
pids+=($!)
shared=$(first_line "$work/shared.out")
read -r hosts clients <<<"$(free_ports 2)"
DEVO232_COM1=$shared "$native_tool" serve --listen "$hosts" --socketcand "$clients" \
  --bus-name can0 2>"$work/serve.err" &
serve=$!
pids+=($serve)
wait_listening "$clients"
python_peer "$clients" 123 "$work/python.out"
dll=$(winepath -w "$module")
c_host=$(DEVO232_COM1=socket://127.0.0.1:$hosts wine "$c89_host" "$dll" 1230211AA 321 2>&1 | tr -d '\r') || {
  echo "the C89 host: $c_host" >&2
  exit 1
}
sleep 0.5
kill -INT "$serve"
wait "$serve" || true
if [[ $c_host != *"321 [2] DE AD"* || $(cat "$work/python.out") != *"got 123#11AA"* ]]; then
  echo "the C89 host and python-can on serve: host said: $c_host; python said: $(cat "$work/python.out")" >&2
  cat "$work/serve.err" >&2
  exit 1
fi
echo "a C89 host under Wine and python-can share the native serve"

# The Windows serve over the Windows emulator, with python-can's socketcand
# client on Linux and the Windows tool on its --listen.
wine "$emulator" --listen 0 --no-loopback >"$work/windows-adapter.out" 2>&1 &
pids+=($!)
adapter_url=$(first_line "$work/windows-adapter.out")
read -r hosts clients web <<<"$(free_ports 3)"
dbc=$(cd "$(dirname "$0")/../data/dbc" && pwd)/body.dbc
wine "$tool" -p "$adapter_url" serve --listen "$hosts" --socketcand "$clients" --http "$web" --bus-name can0 \
  --dbc "$(winepath -w "$dbc" 2>/dev/null)" >"$work/windows-serve.err" 2>&1 &
serve=$!
pids+=($serve)
wait_listening "$clients" || { cat "$work/windows-serve.err" >&2; exit 1; }
python_peer "$clients" 123 "$work/python2.out"
wine "$tool" -p "socket://127.0.0.1:$hosts" dump -n 2 -T 10000 >"$work/windows-dump.out" 2>&1 &
dump=$!
pids+=($dump)
sleep 1
sent=$(wine "$tool" -p "socket://127.0.0.1:$hosts" send 123#11AA 2>&1 | tr -d '\r')
for _ in $(seq 200); do
  grep -q '^got' "$work/python2.out" 2>/dev/null && break
  sleep 0.05
done
wait "$dump" || true
# Its bus monitor, as a browser speaks to it: the page, the stream, a frame
# sent from the page's panel that its own stream then shows.
wait_listening "$web" || { cat "$work/windows-serve.err" >&2; exit 1; }
monitor=$(/usr/bin/python3 - "$web" <<'PYTHON' 2>&1
import http.client, json, sys
port = int(sys.argv[1])
def ask(method, path, body=None, headers=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request(method, path, body=body, headers=headers or {})
    r = c.getresponse()
    return r.status, r.read().decode()
status, page = ask("GET", "/")
assert status == 200 and "ZARAZOZ232 bus monitor" in page, (status, page[:200])
stream = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
stream.request("GET", "/events")
events = stream.getresponse()
assert events.fp.readline() == b"event: hello\n"
session = json.loads(events.fp.readline().decode()[len("data: "):])["session"]
said = ask("POST", "/send", "555#01", {"X-Zarazoz232-Session": session})
assert said == (200, "sent 555#01\n"), said
while b" 555 1 01" not in events.fp.readline():
    pass
# Its database: named, and a message composed from its signals by serve.
status, database = ask("GET", "/database.json")
assert [m["name"] for m in json.loads(database)["messages"]][0] == "EngineData", database[:200]
said = ask("POST", "/send", "EngineData EngineSpeed=2000", {"X-Zarazoz232-Session": session})
assert said == (200, "sent 100#401F280000000000\n"), said
# The page itself in a browser: the table names the message, its name opens its signals.
try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
except ImportError:
    print("monitor ok")
    sys.exit(0)
import time
options = webdriver.ChromeOptions()
options.binary_location = "/usr/bin/chromium"
for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage"):
    options.add_argument(argument)
driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
try:
    driver.get(f"http://127.0.0.1:{port}/")
    deadline = time.monotonic() + 20
    session = None
    while time.monotonic() < deadline and not session:
        time.sleep(0.1)
        session = driver.execute_script("return window.zarazoz232 && window.zarazoz232.page.session")
    assert session, "the page did not connect"
    assert ask("POST", "/send", "EngineData EngineSpeed=1000", {"X-Zarazoz232-Session": session})[0] == 200
    name = "return (document.querySelector('#ids tr[data-id=\"100\"] td.name') || {}).textContent"
    while time.monotonic() < deadline and driver.execute_script(name) != "EngineData":
        time.sleep(0.1)
    assert driver.execute_script(name) == "EngineData", driver.execute_script(name)
    driver.execute_script("document.querySelector('#ids tr[data-id=\"100\"] td.name').click()")
    signals = "const r = document.querySelector('#ids tr[data-id=\"100\"]').nextElementSibling; return r ? r.textContent : ''"
    while time.monotonic() < deadline and "EngineSpeed: 1000 rpm" not in driver.execute_script(signals):
        time.sleep(0.1)
    assert "EngineSpeed: 1000 rpm" in driver.execute_script(signals), driver.execute_script(signals)
finally:
    driver.quit()
print("monitor ok")
PYTHON
) || true
interrupt_windows "zarazoz232.exe -p $adapter_url serve" "$serve"
said=$(tr -d '\r' <"$work/windows-serve.err")
dumped=$(tr -d '\r' <"$work/windows-dump.out")
if [[ $(cat "$work/python2.out") != *"got 123#11AA"* || $dumped != *"123   [2]  11 AA"*"321   [2]  DE AD"* ||
      $monitor != "monitor ok" || $said != *"to the adapter "[45]" (dropped 0)"* ]]; then
  echo "the Windows serve: sent: $sent; python said: $(cat "$work/python2.out"); the dump: $dumped;" \
       "the monitor: $monitor; serve said: $said" >&2
  exit 1
fi
echo "the Windows serve shares the Windows emulator with python-can, the Windows tool and a browser"

# Bus truth under Wine: the Windows serve over the Windows emulator on TCP,
# 100,000 frames from the Windows tool on its --listen and 20,000 < send >s
# from a socketcand client at once. The adapter receives exactly 120,000,
# and a socketcand listener sees exactly those.
wine "$emulator" --listen 0 --no-loopback >"$work/truth-adapter.out" 2>&1 &
truth_adapter=$!
pids+=($truth_adapter)
adapter_url=$(first_line "$work/truth-adapter.out")
read -r hosts clients <<<"$(free_ports 2)"
wine "$tool" -p "$adapter_url" serve --listen "$hosts" --socketcand "$clients" --bus-name can0 \
  >"$work/truth-serve.err" 2>&1 &
serve=$!
pids+=($serve)
wait_listening "$clients" || { cat "$work/truth-serve.err" >&2; exit 1; }
wait_listening "$hosts" || { cat "$work/truth-serve.err" >&2; exit 1; }
/usr/bin/python3 - "$clients" >"$work/truth.out" 2>&1 <<'PYTHON' &
import socket, sys, threading, time
port = int(sys.argv[1])
def opened(mode):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"< open can0 >" + mode)
    got = b""
    while got.count(b"< ok >") < (2 if mode else 1):
        got += s.recv(4096)
    return s
listener = opened(b"< rawmode >")
flood = opened(b"")
print("ready", flush=True)
counts = {b"123": 0, b"321": 0}
def listen():
    listener.settimeout(8)
    rest = b""
    try:
        while True:
            data = listener.recv(65536)
            if not data:
                break
            rest += data
            *frames, rest = rest.split(b">")
            for f in frames:
                if f.startswith(b" < frame "):
                    counts[f[9:12]] = counts.get(f[9:12], 0) + 1
    except socket.timeout:
        pass
reader = threading.Thread(target=listen)
reader.start()
flood.sendall(b"".join(b"< send 321 1 %02X >" % (i % 10) for i in range(20000)))
reader.join()
print("saw", counts[b"123"], counts[b"321"], flush=True)
PYTHON
truth_peer=$!
pids+=($truth_peer)
for _ in $(seq 200); do
  grep -q '^ready' "$work/truth.out" 2>/dev/null && break
  sleep 0.05
done
generated=$(wine "$tool" -p "socket://127.0.0.1:$hosts" gen -g 0 -I 123 -n 100000 2>&1 | tr -d '\r')
wait "$truth_peer" || true
truth=$(cat "$work/truth.out")
interrupt_windows "zarazoz232.exe -p $adapter_url serve" "$serve"
interrupt_windows "zarazoz232-adapter.exe --listen 0 --no-loopback" "$truth_adapter"
said=$(tr -d '\r' <"$work/truth-serve.err")
took=$(tr -d '\r' <"$work/truth-adapter.out")
if [[ $said != *"to the adapter 120000 (dropped 0)"* || $took != *"frames received 120000,"* ||
      $truth != *"saw 100000 20000"* ]]; then
  echo "bus truth under Wine: gen said: $generated; the listener: $truth; serve said: $said; the adapter: $took" >&2
  exit 1
fi
echo "bus truth under Wine: the adapter took 120,000 and a listener saw exactly those"
