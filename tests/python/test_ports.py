"""The serial ports present, one query in the serial library (PortList),
held against pyserial's list on the same machine: the tool's ports
command, python's detection and the extcap all list what it lists."""
import os
import subprocess

import can
import serial.tools.list_ports

from zarazoz232_can.bus import list_ports


def _pyserial():
    return {p.device: p for p in serial.tools.list_ports.comports()}


def test_the_serial_librarys_list_is_pyserials(tool):
    ours = list_ports()
    theirs = _pyserial()
    assert {p["device"] for p in ours} == set(theirs)
    for p in ours:
        other = theirs[p["device"]]
        if other.vid is not None:  # USB: the same ids and words as sysfs gives both
            assert (p["vid"], p["pid"]) == (f"{other.vid:04x}", f"{other.pid:04x}")
            assert (p["manufacturer"] or None, p["product"] or None, p["serial"] or None) == \
                (other.manufacturer, other.product, other.serial_number)
        else:
            assert (p["vid"], p["pid"]) == ("", "")
        if p["by_id"]:
            assert os.path.realpath(p["by_id"]) == p["device"]
    # The tool lists the same devices, in the library's order.
    names = subprocess.run([tool, "ports", "-n"], capture_output=True, text=True, timeout=30)
    assert names.returncode == 0, names.stderr
    assert names.stdout.splitlines() == [p["device"] for p in ours]
    full = subprocess.run([tool, "ports"], capture_output=True, text=True, timeout=30)
    assert [line.split()[0] for line in full.stdout.splitlines()] == [p["device"] for p in ours]


def test_python_can_and_the_extcap_offer_what_the_library_lists(monkeypatch, prefix):
    for key in [k for k in os.environ if k.startswith("DEVO232_COM")]:
        monkeypatch.delenv(key)
    devices = [p["device"] for p in list_ports()]
    configs = can.detect_available_configs("zarazoz232")
    assert [c["channel"] for c in configs] == devices
    listed = subprocess.run([str(prefix / "bin" / "zarazoz232-extcap"), "--extcap-interfaces"], capture_output=True,
                            text=True, timeout=30)
    values = [line.split("}")[0].split("=")[1] for line in listed.stdout.splitlines() if line.startswith("interface")]
    assert values == ["zarazoz232-" + os.path.basename(d) for d in devices]
