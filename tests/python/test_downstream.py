"""Other builds against an install of this one: CMake's find_package and
pkg-config, hosts in C and C++14, and the public headers in every standard."""
import os
import pathlib
import shutil
import subprocess

import pytest

DOWNSTREAM = pathlib.Path(__file__).resolve().parents[1] / "downstream"


def build(project, prefix, work):
    build_dir = work / project
    configured = subprocess.run(["cmake", "-S", str(DOWNSTREAM / project), "-B", str(build_dir),
                                 f"-DCMAKE_PREFIX_PATH={prefix}"], capture_output=True, text=True)
    assert configured.returncode == 0, configured.stdout + configured.stderr
    built = subprocess.run(["cmake", "--build", str(build_dir)], capture_output=True, text=True)
    assert built.returncode == 0, built.stdout + built.stderr
    return build_dir / "host"


def module_of(prefix):
    return str(next(prefix.glob("lib*/libZARAZOZ232.so")))


def test_a_cxx14_host_links_the_module_through_find_package(prefix, adapter, com1, tmp_path):
    host = build("cxx14", prefix, tmp_path)
    com1(adapter().device)
    run = subprocess.run([str(host)], capture_output=True, text=True, timeout=30)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "7DF [8] 02 01 0C 00 00 00 00 00\n"


def test_a_c_host_loads_the_module_through_find_package(prefix, adapter, com1, tmp_path):
    host = build("c", prefix, tmp_path)
    com1(adapter().device)
    run = subprocess.run([str(host), module_of(prefix)], capture_output=True, text=True, timeout=30)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "123 [2] 11 AA\n"


def test_a_request_for_version_2_finds_nothing(prefix, tmp_path):
    configured = subprocess.run(["cmake", "-S", str(DOWNSTREAM / "version2"), "-B", str(tmp_path / "v2"),
                                 f"-DCMAKE_PREFIX_PATH={prefix}"], capture_output=True, text=True)
    assert configured.returncode == 0, configured.stdout + configured.stderr
    assert "ZARAZOZ232 2.0: not found" in configured.stdout


@pytest.mark.skipif(shutil.which("pkg-config") is None, reason="pkg-config is not installed")
def test_a_host_built_through_pkg_config(prefix, adapter, com1, tmp_path):
    env = dict(os.environ, PKG_CONFIG_PATH=str(next(prefix.glob("lib*/pkgconfig"))))
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "zarazoz232"], env=env, capture_output=True,
                           text=True, check=True).stdout.split()
    assert not any("build" in f for f in flags), flags  # names no build folder
    libdir = next(f[2:] for f in flags if f.startswith("-L"))
    host = tmp_path / "pc_host"
    subprocess.run(["c++", "-std=c++14", "-Wall", "-Wextra", "-pedantic", "-Werror", "-o", str(host),
                    str(DOWNSTREAM / "cxx14" / "host.cpp"), *flags, f"-Wl,-rpath,{libdir}"], check=True)
    com1(adapter().device)
    run = subprocess.run([str(host)], capture_output=True, text=True, timeout=30)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "7DF [8] 02 01 0C 00 00 00 00 00\n"


@pytest.mark.parametrize("compiler, standard, source", [
    ("cc", "c89", "headers.c"), ("cc", "c99", "headers.c"), ("cc", "c11", "headers.c"),
    ("cc", "c89", "alone.c"), ("cc", "c99", "alone.c"),
    ("c++", "c++11", "headers.cpp"), ("c++", "c++14", "headers.cpp"), ("c++", "c++17", "headers.cpp"),
    ("c++", "c++11", "alone.cpp"), ("c++", "c++14", "alone.cpp"),
])
def test_the_public_headers_compile_without_a_warning(prefix, tmp_path, compiler, standard, source):
    run = subprocess.run([compiler, f"-std={standard}", "-Wall", "-Wextra", "-pedantic", "-Werror",
                          f"-I{prefix / 'include'}", "-c", str(DOWNSTREAM / source), "-o", str(tmp_path / "out.o")],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
