"""python-can interface for the ZARAZOZ232 module: ``can.Bus(interface="zarazoz232", channel="COM1")``."""
from .bus import ZarazozBus, find_module

__all__ = ["ZarazozBus", "find_module"]

try:
    from importlib.metadata import version as _version

    __version__ = _version("python-can-zarazoz232")
except Exception:  # run from a source tree, not installed
    __version__ = "unknown"
