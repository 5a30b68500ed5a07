"""python-can interface for the ZARAZOZ232 module: ``can.Bus(interface="zarazoz232", channel="COM1")``."""
from . import _install
from .bus import ZarazozBus, find_module_library

__all__ = ["ZarazozBus", "find_module_library"]

__version__ = _install.VERSION
if __version__ is None:  # installed by pip: its metadata has the version
    try:
        from importlib.metadata import version as _version

        __version__ = _version("python-can-zarazoz232")
    except Exception:  # run from a source tree, not installed
        __version__ = "unknown"
