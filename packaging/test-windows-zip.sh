#!/usr/bin/env bash
# The Windows zips: cpack -G ZIP in each cross build, then, as a Windows user
# would meet the zip: the files it must hold, the architecture of the DLL
# and the CLI, a C program linked with the zip's headers and each of its two
# import libraries (MinGW's libQM900.dll.a, MSVC's QM900.lib) by that
# architecture's mingw compiler, and where Wine can run it (x64 here: Debian's
# wine64 has no 32-bit half) the program and qm900.exe --help from the
# unpacked zip. Called by ./test's Windows stage.
# Usage: packaging/test-windows-zip.sh WIN_BUILD_DIR...   (build-win32 build-win64)
set -euo pipefail
# grep -q stops reading at the first match; under pipefail the writer's SIGPIPE
# would then fail the pipeline. Read everything, then look.
holds() { local text; text=$(cat); grep -q "$@" <<<"$text"; }
cd "$(dirname "$0")/.."
SRC=$PWD
WORK=$(mktemp -d /tmp/qm900-zip-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "test-windows-zip: $*" >&2; exit 1; }
saw() { echo "    $*"; }

WINE=$(command -v wine64 || true)
[ -n "$WINE" ] || [ ! -x /usr/lib/wine/wine64 ] || WINE=/usr/lib/wine/wine64
WINESERVER=$(command -v wineserver || true)
[ -n "$WINESERVER" ] || [ ! -x /usr/lib/wine/wineserver ] || WINESERVER=/usr/lib/wine/wineserver
export WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="

for build in "$@"; do
  build=$(realpath "$build")
  (cd "$build" && rm -f QM900-*.zip QM900-*.zip.sha256 && cpack -G ZIP) >"$WORK/cpack.log" 2>&1 ||
    { cat "$WORK/cpack.log"; fail "cpack in $build failed"; }
  zip=$(ls "$build"/QM900-*.zip)
  arch=${zip##*-}
  arch=${arch%.zip}
  case "$arch" in
    win32) triple=i686-w64-mingw32 format=pei-i386 ;;
    win64) triple=x86_64-w64-mingw32 format=pei-x86-64 ;;
    *) fail "$zip: no architecture in its name" ;;
  esac
  echo "--- $(basename "$zip")"
  unpacked=$WORK/$arch
  mkdir "$unpacked"
  (cd "$unpacked" && unzip -q "$zip")
  top=$unpacked/$(basename "$zip" .zip)
  for f in README.txt bin/QM900.dll bin/qm900.exe lib/libQM900.dll.a lib/QM900.lib include/qm900.h \
           include/qm900_reader.h include/qm900.hpp lib/cmake/QM900/QM900Config.cmake lib/pkgconfig/qm900.pc; do
    [ -f "$top/$f" ] || fail "$(basename "$zip") has no $f"
  done
  for f in bin/QM900.dll bin/qm900.exe; do
    "$triple-objdump" -f "$top/$f" | holds "file format $format" || fail "$f is not $format"
    imports=$("$triple-objdump" -p "$top/$f" | awk '/DLL Name:/ { print $3 }' | grep -viE '^(kernel32|advapi32|setupapi|hid|msvcrt|user32|ws2_32|api-ms-win-.*|ucrtbase)\.dll$|^QM900\.dll$' || true)
    [ -z "$imports" ] || fail "$f imports $imports, which Windows does not have"
  done
  saw "README.txt, bin/{QM900.dll,qm900.exe} ($format, system DLLs only), both import libraries, headers, CMake package, qm900.pc"
  # The build's own Wine prefix (tests/windows/run-wine-tests.sh made it),
  # never the user's ~/.wine.
  export WINEPREFIX=$build/wineprefix

  for implib in libQM900.dll.a QM900.lib; do
    exe=$top/bin/dll_version_${implib%%.*}.exe
    "$triple-gcc-posix" -Wall -Wextra -Werror -I"$top/include" -o "$exe" "$SRC/packaging/tests/consumer/dll_version.c" \
      "$top/lib/$implib" 2>"$WORK/link.log" || { cat "$WORK/link.log"; fail "$arch: linking with $implib failed"; }
    if [ "$arch" = win64 ] && [ -n "$WINE" ]; then
      got=$(cd "$top/bin" && "$WINE" "$exe" 2>/dev/null | tr -d '\r')
      case "$got" in
        "6 "*" (no such port or device"*")") ;;
        *) fail "$arch: the program linked with $implib printed '$got'" ;;
      esac
      saw "linked with $implib: under Wine it printed '$got'"
    else
      saw "linked with $implib (not run: no Wine for $arch here)"
    fi
  done
  if [ "$arch" = win64 ] && [ -n "$WINE" ]; then
    (cd "$top/bin" && "$WINE" qm900.exe --help 2>/dev/null | tr -d '\r') >"$WORK/help.txt" ||
      fail "qm900.exe --help failed under Wine"
    [ -z "$WINESERVER" ] || "$WINESERVER" -k >/dev/null 2>&1 || true
    grep -q '^  doctor ' "$WORK/help.txt" || fail "qm900.exe --help lists no doctor: $(cat "$WORK/help.txt")"
    saw "qm900.exe --help from the unpacked zip runs under Wine"
  fi
done
