"""What the Python tests share: an install of the build in a temporary
prefix, and the adapter emulator from it on a fresh pseudo-terminal."""
import atexit
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

import pytest

BUILD = pathlib.Path(os.environ.get("ZARAZOZ_BUILD_DIR", pathlib.Path(__file__).resolve().parents[2] / "build-tests"))

# The build installed as a user installs it, before anything imports can:
# python-can reads its interfaces' entry points when it is imported.
_PREFIX = pathlib.Path(tempfile.mkdtemp(prefix="zarazoz_prefix_"))
atexit.register(shutil.rmtree, _PREFIX, True)
subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(_PREFIX)], check=True, stdout=subprocess.DEVNULL)
SITE = _PREFIX / "lib" / "python3" / "dist-packages"
sys.path.insert(0, str(SITE))
os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [str(SITE), os.environ.get("PYTHONPATH")]))
os.environ.pop("ZARAZOZ232_LIBRARY", None)


@pytest.fixture(scope="session")
def prefix():
    return _PREFIX


@pytest.fixture(scope="session")
def tool(prefix):
    return str(prefix / "bin" / "zarazoz232")


class Adapter:
    """zarazoz232-adapter as its own process; `device` is its pseudo-terminal."""

    def __init__(self, command, *args):
        self.process = subprocess.Popen([command, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        stdin=subprocess.DEVNULL, text=True)
        self.device = self.process.stdout.readline().strip()
        if not self.device:
            raise RuntimeError("the emulator did not start: " + self.process.stderr.read())

    def counts(self):
        """Its line of counts now (SIGUSR1)."""
        self.process.send_signal(signal.SIGUSR1)
        return self.process.stdout.readline().strip()

    def stop(self):
        """Its closing line of counts."""
        self.process.terminate()
        out, _ = self.process.communicate(timeout=10)
        return out.strip()

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()


@pytest.fixture
def adapter(prefix):
    """Starts emulators with the given arguments; all are gone after the test."""
    started = []

    def start(*args):
        a = Adapter(str(prefix / "bin" / "zarazoz232-adapter"), *args)
        started.append(a)
        return a

    yield start
    for a in started:
        a.close()


@pytest.fixture
def loopback(adapter, com1):
    """A loopback emulator as COM1."""
    emulator = adapter()
    com1(emulator.device)
    return emulator


def frame(identifier, data=b""):
    import can
    return can.Message(arbitration_id=identifier, data=data, is_extended_id=False)


@pytest.fixture
def com1(monkeypatch):
    """Points COM1 at a device, for this process and the ones it starts."""

    def point(device):
        monkeypatch.setenv("DEVO232_COM1", device)

    return point


def start_can_logger(log_file):
    """python-can's logger on COM1, writing `log_file`; returned once its bus is open."""
    logger = subprocess.Popen([sys.executable, "-m", "can.logger", "-i", "zarazoz232", "-c", "COM1",
                               "-f", str(log_file)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    for line in logger.stdout:
        if line.startswith("Can Logger"):  # printed once the bus is open
            break
    return logger


def free_port() -> int:
    """A loopback TCP port nobody listens on just now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_tool(tool, device, *args, timeout=30):
    env = dict(os.environ, DEVO232_COM1=device)
    return subprocess.run([tool, *args], env=env, capture_output=True, text=True, timeout=timeout)

