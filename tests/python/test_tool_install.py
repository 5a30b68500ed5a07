"""The host tool in installs that lack a part: it says which."""
import glob
import os
import shlex
import shutil
import subprocess

import pytest

from conftest import BUILD, run_tool

# Where the module's search of the system's folders would find a serial
# library installed on the machine (the project's own packages).
_SYSTEM_FOLDERS = ["/lib", "/lib/*", "/usr/lib", "/usr/lib/*", "/usr/local/lib", "/usr/local/lib/*",
                   "/lib64", "/usr/lib64"]


def hiding_installed_serial_libraries(command):
    """`command`, run where no installed libDeVo232.so can be found: each is
    covered by /dev/null in a mount namespace of the command's own."""
    installed = sorted({p for folder in _SYSTEM_FOLDERS for p in glob.glob(folder + "/libDeVo232.so")})
    if not installed:
        return command
    if os.geteuid() != 0:
        pytest.skip(f"{installed[0]} is installed, and hiding it needs root")
    binds = "".join(f"mount --bind /dev/null {shlex.quote(p)} && " for p in installed)
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            binds + "exec " + " ".join(shlex.quote(c) for c in command)]


def partial_install(tmp_path, without):
    root = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(root)], check=True, stdout=subprocess.DEVNULL)
    for path in root.glob(f"lib*/{without}"):
        path.unlink()
    return root


def test_a_missing_serial_library_is_named(tmp_path, adapter):
    root = partial_install(tmp_path, "libDeVo232.so")
    device = adapter().device
    env = dict(os.environ, DEVO232_COM1=device)
    run = subprocess.run(hiding_installed_serial_libraries([str(root / "bin" / "zarazoz232"), "send", "123#11"]),
                         env=env, capture_output=True, text=True, timeout=30)
    assert run.returncode == 1
    assert run.stderr.startswith("zarazoz232: the serial library libDeVo232.so is missing beside "), run.stderr
    assert run.stderr.endswith("/libZARAZOZ232.so\n"), run.stderr


def test_a_module_that_cannot_be_loaded_is_named(tmp_path, adapter):
    root = partial_install(tmp_path, "libZARAZOZ232.so")
    run = run_tool(str(root / "bin" / "zarazoz232"), adapter().device, "send", "123#11")
    assert run.returncode == 1
    assert run.stderr.startswith("zarazoz232: cannot load libZARAZOZ232.so from "), run.stderr


def test_everything_installed_is_under_the_prefix_and_the_unit_names_it(tmp_path):
    root = tmp_path / "prefix"
    run = subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(root)], check=True,
                         capture_output=True, text=True)
    written = [line.split(": ", 1)[1] for line in run.stdout.splitlines()
               if line.startswith(("-- Installing: ", "-- Up-to-date: "))]
    assert written
    outside = [path for path in written if not path.startswith(str(root) + "/")]
    assert not outside, outside
    # Debian's own files are the packages' alone.
    debian_only = [path for path in written if "/lintian/" in path or "changelog.Debian" in path]
    assert not debian_only, debian_only
    unit = root / "lib" / "systemd" / "system" / "zarazoz232-serve@.service"
    if unit.exists():  # the tools were built
        text = unit.read_text()
        # The unit's own options, and the user's added to them.
        assert (f"ExecStart={root}/bin/zarazoz232 -p /dev/%I serve --reconnect --pty /run/zarazoz232/%i "
                "--socketcand $SERVE_OPTIONS") in text
        assert "DynamicUser=yes" in text and "SupplementaryGroups=dialout" in text
        if shutil.which("systemd-analyze"):
            # systemd reads it as it stands, for a device by its stable name too.
            instance = subprocess.run(["systemd-escape", "serial/by-id/usb-FTDI_FT232R-if00"], capture_output=True,
                                      text=True, check=True).stdout.strip()
            named = tmp_path / f"zarazoz232-serve@{instance}.service"
            named.write_text(text.replace("%I", "serial/by-id/usb-FTDI_FT232R-if00").replace("%i", instance))
            verify = subprocess.run(["systemd-analyze", "verify", "--man=no", str(named)], capture_output=True,
                                    text=True)
            problems = [line for line in verify.stderr.splitlines()
                        if "zarazoz232" in line and "Command" not in line and "not executable" not in line]
            assert not problems, verify.stderr
