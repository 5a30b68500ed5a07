#!/usr/bin/env bash
# Builds the packages and checks them as a user meets them: the .deb's files
# and dependencies, installed with apt-get, its tools and python-can
# interface run, then removed; each Windows zip's files, and of each of its
# binaries the bitness, stripping, imports and version resource.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/package.sh
version=$(sed -n 's/^project(ZARAZOZ232 VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb=dist/zarazoz232_${version}_amd64.deb
fail() { echo "test-packages: $*" >&2; exit 1; }

echo "== $deb"
files=$(dpkg -c "$deb" | awk '{print $6}')
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for f in usr/bin/zarazoz232 usr/bin/zarazoz232-adapter usr/include/zarazoz232.h usr/include/zarazoz232_text.h \
         usr/include/zarazoz232_loader.h usr/include/devo232.h \
         "usr/lib/$multiarch/libZARAZOZ232.so" "usr/lib/$multiarch/libDeVo232.so" \
         "usr/lib/$multiarch/cmake/ZARAZOZ232/ZARAZOZ232Config.cmake" \
         "usr/lib/$multiarch/cmake/ZARAZOZ232/ZARAZOZ232ConfigVersion.cmake" \
         "usr/lib/$multiarch/pkgconfig/zarazoz232.pc" \
         usr/lib/python3/dist-packages/zarazoz232_can/__init__.py \
         "usr/lib/python3/dist-packages/python_can_zarazoz232-$version.dist-info/entry_points.txt"; do
  grep -qx "./$f" <<<"$files" || fail "$deb lacks $f"
done
if grep -q "build" <<<"$files"; then fail "$deb names a build folder"; fi
# Captured, not piped: under pipefail, grep -q closing the pipe early can
# fail dpkg with SIGPIPE and turn a match into a failure.
control=$(dpkg -I "$deb")
grep -q "Depends: .*libc6" <<<"$control" || fail "$deb has no computed dependencies"
grep -q "Suggests: python3-can" <<<"$control" || fail "$deb does not suggest python3-can"

# Installed for real, and removed again whatever happens: an installed
# serial library would be found by the other tests' searches.
trap 'apt-get purge -y -qq zarazoz232 >/dev/null 2>&1 || true' EXIT
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "./$deb" >/dev/null
[[ $(zarazoz232 --version) == "zarazoz232 $version" ]] || fail "zarazoz232 --version: $(zarazoz232 --version)"
zarazoz232 demo
/usr/bin/python3 - <<PYTHON
import can, zarazoz232_can
assert "zarazoz232" in can.interfaces.VALID_INTERFACES, "python-can does not find the interface"
assert zarazoz232_can.find_module() == "/usr/lib/$multiarch/libZARAZOZ232.so", zarazoz232_can.find_module()
assert zarazoz232_can.__version__ == "$version", zarazoz232_can.__version__
print("python-can finds interface zarazoz232", zarazoz232_can.__version__, "using", zarazoz232_can.find_module())
PYTHON
apt-get purge -y -qq zarazoz232 >/dev/null
trap - EXIT
[[ ! -e /usr/bin/zarazoz232 ]] || fail "zarazoz232 is still installed after its removal"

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
need = ["bin/ZARAZOZ232.dll", "bin/DeVo232.dll", "bin/zarazoz232.exe", "include/zarazoz232.h",
        "include/zarazoz232_text.h", "lib/ZARAZOZ232.lib", "lib/DeVo232.lib", "USING-THE-DLL.txt"]
missing = [n for n in need if top + n not in names]
assert not missing, f"{path} lacks {missing}"
zipfile.ZipFile(path).extractall(work)
print(f"{path}: {len(names)} entries, all expected present")
PYTHON
root=$work/zarazoz232-$version-$arch
objdump=i686-w64-mingw32-objdump format=pei-i386
[[ $arch == win64 ]] && objdump=x86_64-w64-mingw32-objdump format=pei-x86-64
for binary in bin/ZARAZOZ232.dll bin/DeVo232.dll bin/zarazoz232.exe; do
  header=$($objdump -f "$root/$binary")
  [[ $header == *"file format $format"* ]] || fail "$arch $binary is not $format"
  sections=$($objdump -h "$root/$binary")
  [[ $sections != *".debug_"* ]] || fail "$arch $binary is not stripped"
  imports=$($objdump -p "$root/$binary" | sed -n 's/^\s*DLL Name: //p' | tr '\n' ' ')
  [[ $imports == "KERNEL32.dll msvcrt.dll " ]] || fail "$arch $binary imports $imports"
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
