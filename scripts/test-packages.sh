#!/usr/bin/env bash
# Builds the packages and checks them as a user meets them: each .deb's files,
# dependencies and lintian's verdict; installed with apt-get alone and
# together, in a throwaway root, with its tools, manual pages, completion and
# python-can interface used, then purged to the last file; each Windows zip's
# files, and of each of its binaries the bitness, stripping, imports and
# version resource.
set -euo pipefail
cd "$(dirname "$0")/.."
[[ ${1:-} == --inside ]] || bash scripts/package.sh
version=$(head -n 1 VERSION)
revision=$version-1
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib=dist/libzarazoz232_${revision}_amd64.deb
tools=dist/zarazoz232-tools_${revision}_amd64.deb
dev=dist/libzarazoz232-dev_${revision}_amd64.deb
python=dist/python3-zarazoz232-can_${revision}_all.deb
fail() { echo "test-packages: $*" >&2; exit 1; }

# Inside a mount namespace of its own (see below).
installed_and_purged() {
  scratch=$(mktemp -d)
  mount -t tmpfs throwaway "$scratch"
  for dir in usr etc var; do
    mkdir -p "$scratch/$dir.upper" "$scratch/$dir.work"
    mount -t overlay overlay -o "lowerdir=/$dir,upperdir=$scratch/$dir.upper,workdir=$scratch/$dir.work" "/$dir"
  done
  export DEBIAN_FRONTEND=noninteractive
  install() { apt-get install -y -qq --no-install-recommends "$@" >/dev/null 2>&1 || fail "apt-get install $* failed"; }
  purge() { apt-get purge -y -qq "$@" >/dev/null 2>&1 || fail "apt-get purge $* failed"; }

  # Each installs alone with its dependencies.
  for set in "$lib" "$tools $lib" "$dev $lib" "$python $lib"; do
    install $(printf './%s ' $set)
    purge libzarazoz232
  done

  install "./$lib" "./$tools" "./$dev" "./$python"
  [[ $(zarazoz232 --version) == "zarazoz232 $version" ]] || fail "zarazoz232 --version: $(zarazoz232 --version)"
  zarazoz232 demo
  # A host built against the installed headers finds the installed module.
  g++ -std=c++17 -Wall -Wextra -Werror examples/host_example.cpp -o "$scratch/host_example" -ldl ||
    fail "the example host does not build against libzarazoz232-dev"
  coproc emulator { exec zarazoz232-adapter; }
  read -r device <&"${emulator[0]}"
  said=$(DEVO232_COM1=$device "$scratch/host_example")
  kill "$emulator_PID"
  wait "$emulator_PID" 2>/dev/null || true
  [[ $said == "123 [2] 11 AA" ]] || fail "the example host said: $said"
  echo "the example host finds the installed module: $said"
  for page in zarazoz232 zarazoz232-adapter zarazoz232-extcap; do
    man -w "$page" >/dev/null || fail "man $page finds nothing"
    text=$(MANWIDTH=80 man "$page" 2>&1)
    [[ $text == *"SYNOPSIS"* || $text == *"DESCRIPTION"* ]] || fail "man $page: $text"
  done
  completion=$(bash -c 'source /usr/share/bash-completion/completions/zarazoz232 && complete -p zarazoz232 &&
                        source /usr/share/bash-completion/completions/zarazoz232-adapter && complete -p zarazoz232-adapter')
  [[ $completion == *"-F _zarazoz232 zarazoz232"*"-F _zarazoz232_adapter zarazoz232-adapter"* ]] ||
    fail "completion: $completion"
  /usr/bin/python3 - <<PYTHON
import can, zarazoz232_can
assert "zarazoz232" in can.interfaces.VALID_INTERFACES, "python-can does not find the interface"
assert zarazoz232_can.find_module_library() == "/usr/lib/$multiarch/libZARAZOZ232.so", zarazoz232_can.find_module_library()
assert zarazoz232_can.__version__ == "$version", zarazoz232_can.__version__
print("python-can finds interface zarazoz232", zarazoz232_can.__version__, "using", zarazoz232_can.find_module_library())
PYTHON
  ls /usr/lib/python3/dist-packages/zarazoz232_can/__pycache__/*.pyc >/dev/null 2>&1 || fail "the interface is not byte-compiled"
  # The suite passes with the packages installed too (those of its tests
  # that need the serial library absent hide the installed one).
  if [[ -f build-tests/CTestTestfile.cmake ]]; then
    ctest --test-dir build-tests -j "$(nproc)" >"$scratch/ctest.log" 2>&1 ||
      { tail -20 "$scratch/ctest.log"; fail "the suite fails with the packages installed"; }
    echo "the suite passes with the packages installed: $(grep 'tests passed' "$scratch/ctest.log")"
  fi
  files=$(dpkg -L libzarazoz232 zarazoz232-tools libzarazoz232-dev python3-zarazoz232-can | sort -u)
  purge libzarazoz232 zarazoz232-tools libzarazoz232-dev python3-zarazoz232-can
  left=$(while read -r f; do if [[ -f $f || -L $f ]]; then echo "$f"; fi; done <<<"$files")
  [[ -z $left ]] || fail "the purge left $left"
  [[ ! -e /usr/lib/python3/dist-packages/zarazoz232_can ]] || fail "the purge left /usr/lib/python3/dist-packages/zarazoz232_can"
  echo "purged: no file left"
}

if [[ ${1:-} == --inside ]]; then
  installed_and_purged
  exit 0
fi

# What each package holds.
declare -A holds=(
  [$lib]="usr/lib/$multiarch/libZARAZOZ232.so usr/lib/$multiarch/libDeVo232.so
          usr/share/doc/libzarazoz232/copyright usr/share/doc/libzarazoz232/changelog.Debian.gz"
  [$tools]="usr/bin/zarazoz232 usr/bin/zarazoz232-adapter usr/share/man/man1/zarazoz232.1.gz
            usr/share/man/man1/zarazoz232-adapter.1.gz usr/share/bash-completion/completions/zarazoz232
            usr/share/bash-completion/completions/zarazoz232-adapter usr/share/doc/zarazoz232-tools/copyright
            usr/share/doc/zarazoz232-tools/tools.md.gz usr/share/doc/zarazoz232-tools/serial-library.md.gz
            usr/share/doc/zarazoz232-tools/serve-http.png
            usr/lib/systemd/system/zarazoz232-serve@.service usr/bin/zarazoz232-extcap
            usr/share/man/man1/zarazoz232-extcap.1.gz usr/lib/$multiarch/wireshark/extcap/zarazoz232-extcap"
  [$dev]="usr/include/zarazoz232.h usr/include/zarazoz232_text.h usr/include/zarazoz232_loader.h
          usr/include/zarazoz232_ports.h
          usr/include/devo232.h usr/lib/$multiarch/cmake/ZARAZOZ232/ZARAZOZ232Config.cmake
          usr/lib/$multiarch/cmake/ZARAZOZ232/ZARAZOZ232ConfigVersion.cmake
          usr/lib/$multiarch/pkgconfig/zarazoz232.pc usr/share/doc/libzarazoz232-dev/copyright
          usr/share/doc/libzarazoz232-dev/module.md.gz usr/share/doc/libzarazoz232-dev/windows.md.gz"
  [$python]="usr/lib/python3/dist-packages/zarazoz232_can/__init__.py
             usr/lib/python3/dist-packages/zarazoz232_can/protocol.py
             usr/lib/python3/dist-packages/zarazoz232_can/py.typed
             usr/lib/python3/dist-packages/python_can_zarazoz232-$version.dist-info/entry_points.txt
             usr/lib/python3/dist-packages/python_can_zarazoz232-$version.dist-info/RECORD
             usr/share/doc/python3-zarazoz232-can/copyright
             usr/share/doc/python3-zarazoz232-can/python-can.md.gz"
)
for deb in "$lib" "$tools" "$dev" "$python" dist/*.ddeb; do
  echo "== $deb"
  files=$(dpkg -c "$deb" | awk '{print $6}')
  for f in ${holds[$deb]:-}; do
    grep -qx "./$f" <<<"$files" || fail "$deb lacks $f"
  done
  if grep -qE "build-deb|_CPack_Packages" <<<"$files"; then fail "$deb names a build folder"; fi
  # Debian's own judge: no error and no warning.
  said=$(lintian --tag-display-limit 0 "$deb" 2>&1 | grep -v "running with root privileges" || true)
  if grep -E "^[EW]: " <<<"$said"; then fail "lintian: $deb has errors or warnings"; fi
  echo "lintian: no error, no warning"
done
# Captured, not piped: under pipefail, grep -q closing the pipe early can
# fail dpkg with SIGPIPE and turn a match into a failure.
control=$(dpkg -I "$lib")
grep -q "Depends: .*libc6" <<<"$control" || fail "$lib has no computed dependencies"
control=$(dpkg -I "$python")
grep -q "Depends: python3, python3-can, libzarazoz232" <<<"$control" || fail "$python lacks its dependencies"
control=$(dpkg -I "$tools")
grep -q "Suggests: tshark | wireshark, bash-completion, can-utils" <<<"$control" || fail "$tools suggests nothing"

# Installed, used and purged in a throwaway root: the system's folders under
# overlays of a mount namespace that ends with this command, so the
# machine's own packages are as they were, even if the run is killed.
before=$(dpkg -l)
unshare --mount --propagation private bash "$0" --inside
[[ $(dpkg -l) == "$before" ]] || fail "the machine's packages changed"
echo "the machine's packages are as they were"

for arch in win32 win64; do
zip=dist/zarazoz232-${version}-$arch.zip
echo "== $zip"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 - "$zip" "$work" "$version" "$arch" <<'PYTHON'
import sys, zipfile
path, work, version, arch = sys.argv[1:]
top = f"zarazoz232-{version}-{arch}/"
names = set(zipfile.ZipFile(path).namelist())
need = ["bin/ZARAZOZ232.dll", "bin/DeVo232.dll", "bin/zarazoz232.exe", "bin/zarazoz232-adapter.exe",
        "include/zarazoz232.h",
        "include/zarazoz232_text.h", "include/zarazoz232_loader.h", "include/zarazoz232_ports.h",
        "include/zarazoz232_export.h", "include/devo232.h", "lib/ZARAZOZ232.lib", "lib/DeVo232.lib",
        "lib/libZARAZOZ232.dll.a", "lib/cmake/ZARAZOZ232/ZARAZOZ232Config.cmake",
        "lib/cmake/ZARAZOZ232/ZARAZOZ232ConfigVersion.cmake", "lib/pkgconfig/zarazoz232.pc",
        "USING-THE-DLL.txt", "LICENSE.txt"]
missing = [n for n in need if top + n not in names]
assert not missing, f"{path} lacks {missing}"
zipfile.ZipFile(path).extractall(work)
print(f"{path}: {len(names)} entries, all expected present")
PYTHON
root=$work/zarazoz232-$version-$arch
# pkg-config names the folder of the import libraries, where -l finds them.
libdir=$(PKG_CONFIG_PATH=$root/lib/pkgconfig pkg-config --variable=libdir zarazoz232)
[[ $(realpath "$libdir") == $(realpath "$root/lib") && -f $libdir/libZARAZOZ232.dll.a ]] ||
  fail "$arch zarazoz232.pc names $libdir as its libdir"
objdump=i686-w64-mingw32-objdump format=pei-i386
[[ $arch == win64 ]] && objdump=x86_64-w64-mingw32-objdump format=pei-x86-64
for binary in bin/ZARAZOZ232.dll bin/DeVo232.dll bin/zarazoz232.exe bin/zarazoz232-adapter.exe; do
  header=$($objdump -f "$root/$binary")
  [[ $header == *"file format $format"* ]] || fail "$arch $binary is not $format"
  sections=$($objdump -h "$root/$binary")
  [[ $sections != *".debug_"* ]] || fail "$arch $binary is not stripped"
  imports=$($objdump -p "$root/$binary" | sed -n 's/^\s*DLL Name: //p' | LC_ALL=C sort | tr '\n' ' ')
  # Only what every Windows has: the module KERNEL32 and msvcrt alone; the
  # serial library, the tool and the emulator Winsock besides for network
  # ports, and the first two SetupAPI and the registry for the port list.
  if [[ $binary == bin/ZARAZOZ232.dll ]]; then
    [[ $imports == "KERNEL32.dll msvcrt.dll " ]] || fail "$arch $binary imports $imports"
  else
    for dll in $imports; do
      [[ " ADVAPI32.dll KERNEL32.dll SETUPAPI.dll WS2_32.dll msvcrt.dll " == *" $dll "* ]] ||
        fail "$arch $binary imports $imports"
    done
  fi
  wrestool -x --raw -t 16 "$root/$binary" | /usr/bin/python3 -c '
import re, sys
text = sys.stdin.buffer.read().decode("utf-16-le", "replace")
fields = dict(re.findall(r"(FileVersion|ProductName|FileDescription)\x00+([^\x00]+)", text))
version, binary = sys.argv[1], sys.argv[2]
assert fields.get("FileVersion") == version, (binary, fields)
assert fields.get("ProductName") == "ZARAZOZ232", (binary, fields)
assert fields.get("FileDescription"), (binary, fields)
print(binary, fields)' "$version" "$arch $binary"
done
# The same plain names and ordinals in both bitnesses.
exports=$($objdump -p "$root/bin/ZARAZOZ232.dll" | sed -n 's/^\s*\[ *[0-9]*\] \([A-Za-z]*\)$/\1/p' | tr '\n' ' ')
[[ $exports == "Close Open Read UpdateRxFilter Write " ]] || fail "$arch ZARAZOZ232.dll exports $exports"
# A host that links instead of loading: the import library resolves every
# entry point to the DLL's plain name.
cat >"$work/linked.c" <<'C'
#include "zarazoz232.h"
int main(void) { return UpdateRxFilter(0, 0) == 0 && Close(0) == 0 ? 0 : 1; }
C
cc=i686-w64-mingw32-gcc
[[ $arch == win64 ]] && cc=x86_64-w64-mingw32-gcc
$cc -I"$root/include" "$work/linked.c" "$root/lib/ZARAZOZ232.lib" -o "$work/linked.exe" ||
  fail "$arch: a host does not link against ZARAZOZ232.lib"
imports=$($objdump -p "$work/linked.exe" | sed -n 's/^\s*DLL Name: //p')
[[ $imports == *ZARAZOZ232.dll* ]] || fail "$arch: the linked host does not import ZARAZOZ232.dll"
rm -rf "$work"
trap - EXIT
done
echo "packages: passed"
