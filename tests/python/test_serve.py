"""serve beside python-can: its own socketcand client on one side, a host on
one of serve's pseudo-terminals on the other."""
import os
import socket
import subprocess
import time

import can
import pytest

from conftest import frame, free_port


class Served:
    def __init__(self, process, link, port):
        self.process, self.link, self.port = process, link, port
        self.said = None

    def stop(self):
        """Its closing words, once SIGTERM has ended it with exit 0."""
        if self.said is None:
            self.process.terminate()
            _, self.said = self.process.communicate(timeout=10)
            assert self.process.returncode == 0, self.said
        return self.said


def _wait_listening(port):
    """Until something listens at `port`, for 10 s at most."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.02)


@pytest.fixture
def served(adapter, tool, tmp_path):
    """serve on an emulator that does not loop back: a pty link and a socketcand port."""
    emulator = adapter("--no-loopback")
    link, port = tmp_path / "canA", free_port()
    env = dict(os.environ, DEVO232_COM1=emulator.device)
    serve = subprocess.Popen([tool, "serve", "--pty", str(link), f"--socketcand={port}"], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    _wait_listening(port)
    running = Served(serve, str(link), port)
    yield running
    running.stop()


def test_a_request_sent_as_soon_as_python_cans_client_is_open_gets_its_reply(adapter, tool):
    """The reply comes within serve's first moment of raw mode, while the
    client's "< ok >" is to arrive alone: it waits, and is delivered."""
    ecu = adapter("--isotp-ecu", "7E0:7E8")
    port = free_port()
    env = dict(os.environ, DEVO232_COM1=ecu.device)
    serve = subprocess.Popen([tool, "serve", f"--socketcand={port}"], env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
    try:
        _wait_listening(port)
        for _ in range(4):
            with can.Bus(interface="socketcand", channel="COM1", host="127.0.0.1", port=port) as bus:
                bus.send(frame(0x7E0, b"\x02\x10\x01"))  # a UDS session request
                got = bus.recv(timeout=3.0)
                assert got is not None and got.arbitration_id == 0x7E8 and bytes(got.data) == b"\x02\x50\x01"
    finally:
        serve.terminate()
        _, said = serve.communicate(timeout=10)
    assert serve.returncode == 0, said


def test_python_cans_socketcand_client_talks_with_a_host_beside_it(served, tool):
    link, port = served.link, served.port
    with can.Bus(interface="socketcand", channel="COM1", host="127.0.0.1", port=port) as bus:
        # The host's frame reaches python-can.
        sent = subprocess.run([tool, "-p", link, "send", "123#11AA", "7FF#"], capture_output=True, text=True,
                              timeout=30)
        assert sent.returncode == 0, sent.stderr
        got = [bus.recv(timeout=5.0) for _ in range(2)]
        assert [(m.arbitration_id, bytes(m.data)) for m in got if m] == [(0x123, b"\x11\xaa"), (0x7FF, b"")]
        # python-can's frame reaches the host and the adapter.
        dump = subprocess.Popen([tool, "-p", link, "dump", "-n", "1", "-T", "5000"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        time.sleep(0.5)
        bus.send(frame(0x321, b"\xde\xad"))
        out, err = dump.communicate(timeout=10)
        assert out == "  canA  321   [2]  DE AD\n", err
    # The host's two and python-can's one went onto the bus.
    assert "to the adapter 3 (dropped 0)" in served.stop()


def test_many_frames_through_python_cans_client_arrive_in_order(served, tool):
    link, port = served.link, served.port
    with can.Bus(interface="socketcand", channel="COM1", host="127.0.0.1", port=port) as bus:
        frames = "".join(f"{i % 0x800:03X}#{i & 0xFF:02X}\n" for i in range(2000))
        sent = subprocess.run([tool, "-p", link, "send", "-"], input=frames, capture_output=True, text=True,
                              timeout=60)
        assert sent.returncode == 0, sent.stderr
        got = []
        while len(got) < 2000:
            m = bus.recv(timeout=5.0)
            if m is None:
                break
            got.append((m.arbitration_id, m.data[0]))
    assert got == [(i % 0x800, i & 0xFF) for i in range(2000)]


# python-can's socketcand client in a process of its own, so that whatever
# it warns of reaches its standard error; it prints what it received.
_RECEIVER = """
import sys, can
with can.Bus(interface="socketcand", channel="COM1", host="127.0.0.1", port=int(sys.argv[1])) as bus:
    print("open", flush=True)
    got = []
    while len(got) < int(sys.argv[2]):
        m = bus.recv(timeout=10.0)
        if m is None:
            break
        got.append("%03X#%s" % (m.arbitration_id, bytes(m.data).hex().upper()))
print("\\n".join(got))
"""


def _receiver(port, count):
    r = subprocess.Popen(["/usr/bin/python3", "-c", _RECEIVER, str(port), str(count)], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    assert r.stdout.readline() == "open\n", r.stderr.read()
    time.sleep(0.2)  # past the hold after rawmode's answer
    return r


@pytest.mark.parametrize("gap_ms, count", [(1, 3000), (0, 5000)], ids=["steady", "burst"])
def test_python_cans_client_takes_every_frame(served, tool, gap_ms, count):
    receiver = _receiver(served.port, count)
    sent = subprocess.run([tool, "-p", served.link, "gen", "-g", str(gap_ms), "-I", "i", "-D", "i", "-L", "2",
                           "-n", str(count)], capture_output=True, text=True, timeout=120)
    assert sent.returncode == 0, sent.stderr
    out, err = receiver.communicate(timeout=60)
    got = out.split()
    assert len(got) == count, err[-2000:]
    assert [int(g[:3], 16) for g in got] == [i % 0x800 for i in range(count)]
    if gap_ms:
        # Frame by frame, nothing is left for its parser to warn of.
        assert err == ""


def test_a_python_host_over_tcp_and_a_socketcand_client_share_the_bus(adapter, tool):
    """serve --listen: python-can's zarazoz232 interface on socket://, beside
    its own socketcand client, each sees the other's frames."""
    emulator = adapter("--no-loopback")
    hosts, clients = free_port(), free_port()
    env = dict(os.environ, DEVO232_COM1=emulator.device)
    serve = subprocess.Popen([tool, "serve", "--listen", str(hosts), "--socketcand", str(clients)], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        _wait_listening(clients)
        with can.Bus(interface="zarazoz232", channel=f"socket://127.0.0.1:{hosts}") as host, \
                can.Bus(interface="socketcand", channel="COM1", host="127.0.0.1", port=clients) as client:
            time.sleep(0.2)  # past the hold after rawmode's answer
            host.send(frame(0x123, b"\x11\xaa"))
            got = client.recv(timeout=5.0)
            assert got is not None and (got.arbitration_id, bytes(got.data)) == (0x123, b"\x11\xaa")
            client.send(frame(0x321, b"\xde\xad"))
            got = host.recv(timeout=5.0)
            assert got is not None and (got.arbitration_id, bytes(got.data)) == (0x321, b"\xde\xad")
    finally:
        serve.terminate()
        _, said = serve.communicate(timeout=10)
    assert serve.returncode == 0, said
    assert "to the adapter 2 (dropped 0)" in said
    assert "frames received 2," in emulator.stop()
