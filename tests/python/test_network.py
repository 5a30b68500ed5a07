"""Adapters on the network: python-can and the host tool through Debian's
ser2net, and the line settings as an RFC 2217 server of the test's own
(pyserial's PortManager) sees them asked for."""
import socket
import subprocess
import threading
import time

import can
import pytest
import serial
import serial.rfc2217

from conftest import frame, free_port, run_tool

SER2NET = "/usr/sbin/ser2net"


def _listening(port: int) -> bool:
    """Whether 127.0.0.1:port listens, from the kernel's table: a trial
    connection would make ser2net open its device."""
    wanted = f"0100007F:{port:04X} "
    with open("/proc/net/tcp") as table:
        return any(wanted in line and line.split()[3] == "0A" for line in table)


@pytest.fixture
def ser2net():
    """Starts ser2net in the foreground for a device; gives its URL."""
    servers = []

    def start(device, accepter="telnet(rfc2217),tcp"):
        port = free_port()
        config = (f"connection: &port#  accepter: {accepter},127.0.0.1,{port}"
                  f"#  connector: serialdev,{device},115200n82,local")
        server = subprocess.Popen([SER2NET, "-n", "-u", "-Y", config], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        servers.append(server)
        deadline = time.monotonic() + 10
        while not _listening(port):
            assert server.poll() is None and time.monotonic() < deadline, "ser2net did not start"
            time.sleep(0.01)
        scheme = "rfc2217" if accepter.startswith("telnet") else "socket"
        return f"{scheme}://127.0.0.1:{port}", server

    yield start
    for s in servers:
        s.kill()
        s.wait()


@pytest.mark.parametrize("accepter", ["telnet(rfc2217),tcp", "tcp"])
def test_python_can_reaches_an_adapter_behind_ser2net(adapter, ser2net, accepter):
    emulator = adapter()
    url, _ = ser2net(emulator.device, accepter)
    with can.Bus(interface="zarazoz232", channel=url) as bus:
        for length in (0, 8):
            sent = frame(0x100 + length, bytes(0xF8 + i for i in range(length)))
            bus.send(sent)
            got = bus.recv(timeout=2.0)
            assert got is not None
            assert (got.arbitration_id, bytes(got.data)) == (sent.arbitration_id, bytes(sent.data))
    assert emulator.stop() == "handshakes 1, frames received 2, checksum errors 0, frames sent 2, frames dropped 0"


def test_recv_raises_when_ser2net_goes(adapter, ser2net):
    emulator = adapter()
    url, server = ser2net(emulator.device)
    with can.Bus(interface="zarazoz232", channel=url) as bus:
        server.kill()
        with pytest.raises(can.CanOperationError, match="the port failed: the device went away"):
            bus.recv(timeout=5.0)
        assert bus.state == can.BusState.ERROR


def test_a_malformed_url_is_refused_with_its_reason():
    with pytest.raises(can.CanInitializationError, match="no port after the host"):
        can.Bus(interface="zarazoz232", channel="rfc2217://127.0.0.1")


class ComPortServer:
    """One client's RFC 2217 server on pyserial's PortManager, its port
    loop:// (what is written comes back), first set unlike what a host asks."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"rfc2217://127.0.0.1:{self.listener.getsockname()[1]}"
        self.port = serial.serial_for_url("loop://", baudrate=9600, bytesize=7, parity="E", stopbits=1,
                                          xonxoff=True, rtscts=True, timeout=0.05)
        self.asked = []  # what the manager reports it was asked to change
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        connection, _ = self.listener.accept()
        server = self

        class Connection:
            def write(self, data):
                connection.sendall(data)

        class Log:
            def info(self, text):
                server.asked.append(text)

            debug = warning = error = lambda self, *args: None

        manager = serial.rfc2217.PortManager(self.port, Connection(), logger=Log())
        done = threading.Event()

        def back():
            while not done.is_set():
                data = self.port.read(self.port.in_waiting or 1)
                if data:
                    connection.sendall(b"".join(manager.escape(data)))

        answering = threading.Thread(target=back, daemon=True)
        answering.start()
        while True:
            data = connection.recv(4096)
            if not data:
                break
            for byte in manager.filter(data):
                self.port.write(byte)
        done.set()
        answering.join()
        connection.close()

    def close(self):
        self.listener.close()


def test_the_line_is_set_as_the_host_asks(tool):
    server = ComPortServer()
    try:
        # loop:// answers the handshake's U; it cannot end a record line.
        result = run_tool(tool, server.url, "-b", "38400", "send", "123#11")
        assert result.returncode == 0, result.stderr
        p = server.port
        assert (p.baudrate, p.bytesize, p.parity, p.stopbits) == (38400, 8, "N", 2)
        assert (p.xonxoff, p.rtscts) == (False, False)
        # Nothing but the line's settings: a pseudo-terminal behind ser2net
        # cannot answer for modem lines.
        assert not [a for a in server.asked if "DTR" in a or "RTS" in a or "break" in a], server.asked
        assert [a for a in server.asked if "baud rate" in a], server.asked
    finally:
        server.close()


def test_a_server_that_never_answers_a_setting_still_carries_the_line(tool):
    """It takes COM port control, then answers none of the settings: the
    host goes on with the port as the server keeps it."""
    listener = socket.create_server(("127.0.0.1", 0))
    url = f"rfc2217://127.0.0.1:{listener.getsockname()[1]}"
    heard = bytearray()

    def serve():
        connection, _ = listener.accept()
        connection.sendall(bytes([255, 253, 44]))  # IAC DO COM-PORT-OPTION
        while data := connection.recv(4096):
            heard.extend(data)
            if b"U" in data:
                connection.sendall(b"U")  # the adapter's handshake
        connection.close()

    server = threading.Thread(target=serve, daemon=True)
    server.start()
    try:
        result = run_tool(tool, url, "send", "123#11")
        server.join(timeout=10)
        assert result.returncode == 0, result.stderr
        # Every setting was still asked for, SB COM-PORT-OPTION 1 to 5.
        assert [c for c in range(1, 6) if bytes([255, 250, 44, c]) in heard] == [1, 2, 3, 4, 5]
        assert b":01012300" in heard
    finally:
        listener.close()


def test_a_server_slow_to_answer_each_setting_costs_open_at_most_the_negotiation_bound(tool):
    """It answers COM port control and each setting after 0.95 s: one by one
    each is in time, but the negotiation as a whole stops waiting at 3 s,
    so the send is done well before the ~6 s that waiting for all would take."""
    listener = socket.create_server(("127.0.0.1", 0))
    url = f"rfc2217://127.0.0.1:{listener.getsockname()[1]}"
    answered = []

    def serve():
        connection, _ = listener.accept()
        time.sleep(0.95)
        connection.sendall(bytes([255, 253, 44]))  # IAC DO COM-PORT-OPTION
        pending = bytearray()
        while data := connection.recv(4096):
            pending.extend(data)
            if b"U" in data:
                connection.sendall(b"U")  # the adapter's handshake
            while (start := pending.find(bytes([255, 250, 44]))) >= 0 and (end := pending.find(bytes([255, 240]), start)) >= 0:
                ask = bytes(pending[start + 3:end])
                del pending[:end + 2]
                time.sleep(0.95)
                answered.append(ask[0])
                connection.sendall(bytes([255, 250, 44, ask[0] + 100]) + ask[1:] + bytes([255, 240]))
        connection.close()

    server = threading.Thread(target=serve, daemon=True)
    server.start()
    try:
        started = time.monotonic()
        result = run_tool(tool, url, "send", "123#11")
        took = time.monotonic() - started
        assert result.returncode == 0, result.stderr
        assert took < 5.0, f"Open waited {took:.1f} s for a slow server"
        assert answered[:2] == [1, 2], answered
    finally:
        server.join(timeout=10)
        listener.close()
