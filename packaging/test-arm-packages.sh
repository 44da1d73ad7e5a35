#!/usr/bin/env bash
# The Debian packages of the ARM cross builds, checked without installing
# them (this machine is no ARM one, and an install of another architecture
# would change its package set): cpack -G DEB in each build, then for each
# package its Architecture, the multiarch folder of the library, the ELF
# machine and ABI of every program and library in it, dependencies resolved
# for the target, lintian as for the amd64 packages; then the packages'
# qm900 and libQM900, unpacked into a private root, run under qemu-user
# against the host's qm900-sim, serial and HID.
# Called by ./test after the ARM builds.
#
# Usage: packaging/test-arm-packages.sh NATIVE_BUILD ARM_BUILD...
#        (e.g. build build-arm64 build-armhf)
set -euo pipefail
holds() { local text; text=$(cat); grep -q "$@" <<<"$text"; }
cd "$(dirname "$0")/.."
NATIVE=$(realpath "$1")
shift
WORK=$(mktemp -d /tmp/qm900-arm-packages-XXXXXX)
chmod 755 "$WORK"

. packaging/tests/sim.sh

fail() { echo "test-arm-packages: $*" >&2; exit 1; }
step() { echo "--- $*"; }
saw() { echo "    $*"; }
cleanup() {
  local status=$?
  stop_sims
  rm -rf "$WORK"
  exit $status
}
trap cleanup EXIT

# What readelf says an ELF of each Debian architecture is; armhf's programs
# are also marked for the hard-float calling convention.
elf_machine() {
  case "$1" in
    arm64) echo "ELF64 AArch64" ;;
    armhf) echo "ELF32 ARM hard-float" ;;
    *) fail "no ELF machine known for $1" ;;
  esac
}
elf_of() {  # file: "CLASS MACHINE[ hard-float]"
  local header class machine abi=""
  header=$(readelf -h "$1")
  class=$(awk -F: '$1 ~ /Class/ { gsub(/ /, "", $2); print $2 }' <<<"$header")
  machine=$(awk -F: '$1 ~ /Machine/ { gsub(/^ +/, "", $2); print $2 }' <<<"$header")
  holds 'hard-float ABI' <<<"$header" && abi=" hard-float"
  echo "$class $machine$abi"
}

for build in "$@"; do
  BUILD=$(realpath "$build")
  triple=$(sed -n 's/^CMAKE_LIBRARY_ARCHITECTURE:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
  [ -n "$triple" ] || triple=$(sed -n 's|^CMAKE_INSTALL_LIBDIR:PATH=lib/||p' "$BUILD/CMakeCache.txt")
  arch=$(dpkg-architecture -t "$triple" -qDEB_HOST_ARCH 2>/dev/null)
  emulator=$(sed -n 's/^QM900_QEMU:FILEPATH=//p' "$BUILD/CMakeCache.txt")
  [ -n "$arch" ] && [ -x "$emulator" ] || fail "$BUILD: no ARM cross build (triple '$triple', emulator '$emulator')"
  want=$(elf_machine "$arch")

  step "$arch: cpack -G DEB in $BUILD"
  rm -f "$BUILD"/*.deb "$BUILD"/*.deb.sha256
  (cd "$BUILD" && cpack -G DEB) >"$WORK/cpack-$arch.log" 2>&1 || { cat "$WORK/cpack-$arch.log"; fail "cpack failed"; }
  DEBS=("$BUILD"/*.deb)
  root=$WORK/root-$arch
  mkdir "$root"
  for want_pkg in libqm900-1 libqm900-dev qm900-tools python3-qm900; do
    [ -f "$(ls "$BUILD/${want_pkg}_"*.deb 2>/dev/null)" ] || fail "$arch: no $want_pkg package"
  done
  for deb in "${DEBS[@]}"; do
    name=$(dpkg-deb -f "$deb" Package)
    got=$(dpkg-deb -f "$deb" Architecture)
    expected=$arch
    [ "$name" = python3-qm900 ] && expected=all
    [ "$got" = "$expected" ] || fail "$name: Architecture $got, not $expected"
    [ "$(basename "$deb")" = "${name}_$(dpkg-deb -f "$deb" Version)_$expected.deb" ] ||
      fail "$deb: not named for its architecture"
    dpkg-deb -x "$deb" "$root"
    elves=0
    while IFS= read -r file; do
      [ -f "$root/$file" ] && [ ! -L "$root/$file" ] || continue
      [ "$(head -c 4 "$root/$file" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || continue
      [ "$(elf_of "$root/$file")" = "$want" ] || fail "$name: $file is $(elf_of "$root/$file"), not $want"
      elves=$((elves + 1))
    done < <(dpkg-deb -c "$deb" | awk '{ print substr($6, 2) }')
    saw "$(basename "$deb"): Architecture $got, ELF files: $elves ($want); Depends: $(dpkg-deb -f "$deb" Depends)"
  done
  # Dependencies resolved for the target by dpkg-shlibdeps: the C library
  # and the gateway's libraries, which it found in the multiarch folders.
  dpkg-deb -f "$BUILD"/libqm900-1_*.deb Depends | holds 'libc6 (>= ' || fail "libqm900-1 does not depend on libc6"
  dpkg-deb -f "$BUILD"/qm900-tools_*.deb Depends | holds 'libmosquitto1' || fail "qm900-tools does not depend on libmosquitto1"
  library=$root/usr/lib/$triple/libQM900.so.1
  [ -f "$library" ] || fail "libqm900-1 has no /usr/lib/$triple/libQM900.so.1"
  [ -f "$root/usr/lib/$triple/pkgconfig/qm900.pc" ] && [ -f "$root/usr/lib/$triple/cmake/QM900/QM900Config.cmake" ] ||
    fail "libqm900-dev has no qm900.pc or CMake package in /usr/lib/$triple"
  pc_libdir=$(PKG_CONFIG_LIBDIR="$root/usr/lib/$triple/pkgconfig" pkg-config --variable=libdir qm900)
  [ "$pc_libdir" = "/usr/lib/$triple" ] || fail "qm900.pc names libdir $pc_libdir, not /usr/lib/$triple"
  saw "libQM900.so.1, qm900.pc and the CMake package in /usr/lib/$triple"
  saw "sizes (stripped): $(for f in usr/bin/qm900-gateway usr/bin/qm900 usr/bin/qm900-sim "usr/lib/$triple/libQM900.so.1"; do
    printf '%s %s, ' "$(basename "$f")" "$(stat -L -c %s "$root/$f")"; done | sed 's/, $//') bytes"

  step "$arch: lintian"
  lintian --fail-on error "${DEBS[@]}" >"$WORK/lintian-$arch.log" 2>&1 ||
    { cat "$WORK/lintian-$arch.log"; fail "lintian found errors"; }
  # As for the amd64 packages: the one warning a package built outside
  # Debian's archive cannot avoid.
  ! grep -E '^[EW]:' "$WORK/lintian-$arch.log" | grep -v ' initial-upload-closes-no-bugs ' >/dev/null ||
    { cat "$WORK/lintian-$arch.log"; fail "lintian warns"; }
  saw "no error, no warning but initial-upload-closes-no-bugs"

  step "$arch: the packaged qm900 under $(basename "$emulator") against the host's qm900-sim"
  export HOME=$WORK/home-$arch
  mkdir -m 700 "$HOME"
  start_sim "$NATIVE/bin/qm900-sim" --com 9 --baud 57600 --version 4.2
  start_sim "$NATIVE/bin/qm900-sim" --hid door --tags 2
  # Its RUNPATH ($ORIGIN/../lib/TRIPLE) finds the unpacked library; the
  # target's other libraries come from the multiarch folders.
  out=$(env -u LD_LIBRARY_PATH "$emulator" "$root/usr/bin/qm900" --com 9 --baud 57600 info 2>&1) ||
    { echo "$out"; fail "the packaged qm900 failed on COM9"; }
  sed -n 's/^version: *//p' <<<"$out" | holds -x 4.2 || { echo "$out"; fail "the packaged qm900 read no version 4.2"; }
  out=$(env -u LD_LIBRARY_PATH "$emulator" "$root/usr/bin/qm900" --hid inventory 2>&1) ||
    { echo "$out"; fail "the packaged qm900 found no tags on the HID reader"; }
  [ "$(grep -c '^E2\|^30' <<<"$out" || true)" -ge 1 ] || { echo "$out"; fail "the packaged qm900 listed no tags"; }
  stop_sims
  saw "qm900 --com 9 info read version 4.2; qm900 --hid inventory listed the tags"
done
