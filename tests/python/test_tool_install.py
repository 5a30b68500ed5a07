"""The host tool in installs that lack a part: it says which."""
import subprocess

from conftest import BUILD, run_tool


def partial_install(tmp_path, without):
    root = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(root)], check=True, stdout=subprocess.DEVNULL)
    for path in root.glob(f"lib*/{without}"):
        path.unlink()
    return root


def test_a_missing_serial_library_is_named(tmp_path, adapter):
    root = partial_install(tmp_path, "libDeVo232.so")
    run = run_tool(str(root / "bin" / "zarazoz232"), adapter().device, "send", "123#11")
    assert run.returncode == 1
    assert run.stderr.startswith("zarazoz232: the serial library libDeVo232.so is missing beside "), run.stderr
    assert run.stderr.endswith("/libZARAZOZ232.so\n"), run.stderr


def test_a_module_that_cannot_be_loaded_is_named(tmp_path, adapter):
    root = partial_install(tmp_path, "libZARAZOZ232.so")
    run = run_tool(str(root / "bin" / "zarazoz232"), adapter().device, "send", "123#11")
    assert run.returncode == 1
    assert run.stderr.startswith("zarazoz232: cannot load libZARAZOZ232.so from "), run.stderr
