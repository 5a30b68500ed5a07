# What the project's install writes here: where the module sits relative to
# this folder (None when the package was installed on its own), and the
# names and numbers of zarazoz232.h, for a package installed without the
# project's build (a test holds them to the header).
import sys

LIBRARY_DIR = None
MODULE_FILE = "ZARAZOZ232.dll" if sys.platform == "win32" else "libZARAZOZ232.so"
SERIAL_LIBRARY_FILE = "DeVo232.dll" if sys.platform == "win32" else "libDeVo232.so"
SELECTOR_OFFSET = 4
HIGHEST_COM_NUMBER = 65531
VERSION = None  # from the installed metadata
