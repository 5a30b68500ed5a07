# Where the module sits relative to this folder; written by the project's
# install, None when the package was installed on its own.
LIBRARY_DIR = None
