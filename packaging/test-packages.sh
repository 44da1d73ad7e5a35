#!/usr/bin/env bash
# The installed files and the Debian packages, checked the way a user meets
# them. Called by ./test after the main build.
#
# 1. cmake --install BUILD --prefix TMP: nothing in BUILD changes; the
#    programs in TMP/bin load TMP's library with no LD_LIBRARY_PATH and each
#    has its man page; the Python package under TMP loads TMP's library;
#    the unit and the configuration sit under TMP, and a second install
#    keeps an edited configuration; qm900.pc names TMP; a C program built
#    from its flags runs against the emulator; find_package(QM900) builds a
#    C++ project against TMP, and against the build tree itself.
# 2. As root: cpack -G DEB in BUILD, a synopsis of its own for each
#    package, lintian (no error, no warning but initial-upload-closes-no-bugs),
#    the SONAME and dependencies, apt-get install of the packages (the
#    gateway's configuration a conffile in /etc, the service not enabled),
#    packaging/tests/use-installed.sh as nobody (pkg-config, find_package,
#    the C++ wrapper, the system Python, qm900 doctor, against the
#    emulator), then apt-get purge; the machine must be as it was before:
#    the same packages installed, no qm900 file left.
#
# Usage: packaging/test-packages.sh [BUILD_DIR]   (default: build)
set -euo pipefail
# grep -q stops reading at the first match; under pipefail the writer's SIGPIPE
# would then fail the pipeline. Read everything, then look.
holds() { local text; text=$(cat); grep -q "$@" <<<"$text"; }
cd "$(dirname "$0")/.."
SRC=$PWD
BUILD=$(realpath "${1:-build}")
WORK=$(mktemp -d /tmp/qm900-packages-XXXXXX)
chmod 755 "$WORK"
INSTALLED=()

. "$SRC/packaging/tests/sim.sh"

fail() { echo "test-packages: $*" >&2; exit 1; }
step() { echo "--- $*"; }
saw() { echo "    $*"; }

installed_packages() { dpkg-query -W -f='${Package}:${Architecture} ${Version}\n' | sort; }
# Every file of ours the packages could leave anywhere they install to
# (what is in a folder of ours included).
qm900_files() {
  find /usr /etc /var/lib /opt -xdev -ipath '*qm900*' -print 2>/dev/null | sort
}

purge_installed() {
  [ ${#INSTALLED[@]} -gt 0 ] || return 0
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${INSTALLED[@]}" >"$WORK/purge.log" 2>&1 ||
    { cat "$WORK/purge.log"; return 1; }
  INSTALLED=()
}

cleanup() {
  local status=$?
  stop_sims
  if [ ${#INSTALLED[@]} -gt 0 ]; then
    echo "test-packages: removing what was installed: ${INSTALLED[*]}" >&2
    purge_installed || status=1
  fi
  rm -rf "$WORK"
  exit $status
}
trap cleanup EXIT

# ---- 1. cmake --install at a prefix of one's own ---------------------------------
step "cmake --install $BUILD --prefix <tmp>"
PREFIX=$WORK/prefix
# Every file of the build tree with its size, mode and time, the directories
# with their mode: an install may be run by another user (root) than the
# build's, and must leave the tree as it was. install_manifest*.txt is
# cmake --install's own record, which it always writes there.
build_tree() {
  find "$BUILD" -name 'install_manifest*.txt' -prune -o -type d -printf '%P/ %m\n' -o -printf '%P %s %m %T@\n' |
    sort
}
build_tree >"$WORK/build.before"
cmake --install "$BUILD" --prefix "$PREFIX" >"$WORK/install.log" || { cat "$WORK/install.log"; fail "install failed"; }
build_tree >"$WORK/build.after"
diff "$WORK/build.before" "$WORK/build.after" >"$WORK/build.diff" ||
  { cat "$WORK/build.diff"; fail "cmake --install changed the build tree"; }
saw "cmake --install left the build tree as it was"
# pkg-config's answer for qm900, without its trailing blank.
pc_says() { local v; v=$(pkg-config "$@" qm900); echo "${v%"${v##*[! ]}"}"; }
pc=$(find "$PREFIX" -name qm900.pc)
[ -n "$pc" ] || fail "no qm900.pc under $PREFIX"
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc")
libdir=$(pc_says --variable=libdir)
[ "$(pc_says --variable=prefix)" = "$PREFIX" ] || fail "qm900.pc: prefix=$(pc_says --variable=prefix)"
[ "$(pc_says --cflags)" = "-I$PREFIX/include" ] || fail "qm900.pc: --cflags $(pc_says --cflags)"
[ "$(pc_says --libs)" = "-L$libdir -lQM900" ] && [ "${libdir#"$PREFIX"/}" != "$libdir" ] ||
  fail "qm900.pc: --libs $(pc_says --libs)"
[ -e "$libdir/libQM900.so.1" ] || fail "qm900.pc names $libdir, which has no libQM900.so.1"
saw "qm900.pc: prefix=$PREFIX, --cflags -I$PREFIX/include, --libs -L$libdir -lQM900"

# The programs: no LD_LIBRARY_PATH, the prefix's library, a man page each.
for exe in "$PREFIX"/bin/*; do
  name=$(basename "$exe")
  libs=$(env -u LD_LIBRARY_PATH ldd "$exe") || fail "ldd $exe failed"
  ! holds 'not found' <<<"$libs" || { echo "$libs"; fail "$name does not find its libraries"; }
  qm=$(awk '$1 ~ /^libQM900/ { print $3 }' <<<"$libs")
  [ -z "$qm" ] || [ "$(realpath "$qm")" = "$(realpath "$libdir/libQM900.so.1")" ] ||
    fail "$name loads $qm, not $libdir/libQM900.so.1"
  [ -s "$PREFIX/share/man/man1/$name.1.gz" ] || fail "$name has no man page in $PREFIX/share/man/man1"
done
saw "every program in <prefix>/bin finds <prefix>'s library with no LD_LIBRARY_PATH and has its man page"

# The gateway's unit and configuration belong to the prefix; the
# configuration is the example, and an install over an edited one keeps it.
config=$PREFIX/etc/qm900-gateway/gateway.toml
grep -qx "ExecStart=$PREFIX/bin/qm900-gateway --config $config" \
  "$PREFIX/lib/systemd/system/qm900-gateway.service" || fail "the systemd unit does not run $PREFIX/bin/qm900-gateway on $config"
cmp -s "$config" packaging/qm900-gateway.toml || fail "$config is not the example configuration"
env -u LD_LIBRARY_PATH "$PREFIX/bin/qm900-gateway" --check-config "$config" >/dev/null ||
  fail "$PREFIX/bin/qm900-gateway refused $config"
echo '# edited by the admin' >>"$config"
cmp -s "$config" packaging/qm900-gateway.toml && fail "could not edit $config"
cmake --install "$BUILD" --prefix "$PREFIX" --component tools >"$WORK/install-again.log" ||
  { cat "$WORK/install-again.log"; fail "the second install failed"; }
tail -n 1 "$config" | holds -x '# edited by the admin' || fail "a second install overwrote the edited $config"
saw "the unit runs <prefix>/bin/qm900-gateway on <prefix>/etc/qm900-gateway/gateway.toml, which checks; an install again kept its edits"

export HOME=$WORK/home
mkdir -m 700 "$HOME"
start_sim "$PREFIX/bin/qm900-sim" --com 9 --baud 57600 --version 4.2
start_sim "$PREFIX/bin/qm900-sim" --hid
got=$(env -u LD_LIBRARY_PATH "$PREFIX/bin/qm900" --com 9 --baud 57600 info | sed -n 's/^version: *//p')
[ "$got" = 4.2 ] || fail "$PREFIX/bin/qm900 --com 9 info read '$got', not 4.2"
# The Python package under the prefix, imported by a Python that knows
# nothing of the build (a clean environment, outside the checkout).
pydir=$(dirname "$(dirname "$(find "$PREFIX" -path '*/qm900/__init__.py')")")
got=$(cd "$WORK" && env -i PATH=/usr/bin:/bin HOME="$HOME" PYTHONPATH="$pydir" python3 -c '
import qm900, qm900.raw
with qm900.Reader.serial(9, 57600) as reader:
    print(qm900.raw.library_path(), "%d.%d" % reader.version)')
[ "$got" = "$libdir/libQM900.so.1 4.2" ] || fail "python3 with PYTHONPATH=$pydir said '$got'"
saw "<prefix>/bin/qm900 and the Python package in ${pydir#"$PREFIX"/} read 4.2 from COM9 through <prefix>'s library"
# shellcheck disable=SC2046
cc -Wall -Wextra -Werror -o "$WORK/version" packaging/tests/consumer/version.c $(pkg-config --cflags --libs qm900) \
  "-Wl,-rpath,$libdir"
got=$("$WORK/version" 9 57600)
[ "$got" = "4.2 4.2" ] || fail "the C program read '$got', not '4.2 4.2'"
ldd "$WORK/version" | holds "$libdir/libQM900.so.1" || fail "the C program did not load $libdir/libQM900.so.1"
saw "a C program built with pkg-config and -Wl,-rpath,<libdir> loaded the prefix's library and read 4.2 from COM9"

for tree in "$PREFIX" "$BUILD"; do
  dir=$WORK/consumer-$(basename "$tree")
  cmake -S packaging/tests/consumer -B "$dir" -G Ninja "-DCMAKE_PREFIX_PATH=$tree" >"$dir.log" 2>&1 &&
    cmake --build "$dir" >>"$dir.log" 2>&1 || { cat "$dir.log"; fail "find_package(QM900) in $tree: no build"; }
  found=$(sed -n 's/^QM900_DIR:PATH=//p' "$dir/CMakeCache.txt")
  case "$found" in "$tree"*) ;; *) fail "find_package(QM900) with CMAKE_PREFIX_PATH=$tree found $found" ;; esac
  got=$("$dir/reader_version" hid:) || fail "the C++ program built against $tree failed"
  saw "find_package(QM900) with CMAKE_PREFIX_PATH=$tree: QM900_DIR=$found; the C++ program read $got from the HID reader"
done
stop_sims
unset PKG_CONFIG_PATH

# ---- 2. The Debian packages -------------------------------------------------------
if [ "$(id -u)" -ne 0 ]; then
  step "Debian packages: not tried (installing them takes root)"
  exit 0
fi

step "cpack -G DEB in $BUILD"
rm -f "$BUILD"/*.deb "$BUILD"/*.deb.sha256
(cd "$BUILD" && cpack -G DEB) >"$WORK/cpack.log" 2>&1 || { cat "$WORK/cpack.log"; fail "cpack failed"; }
DEBS=("$BUILD"/*.deb)
PACKAGES=()
for deb in "${DEBS[@]}"; do
  PACKAGES+=("$(dpkg-deb -f "$deb" Package)")
  saw "$(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
done
for want in libqm900-1 libqm900-dev qm900-tools python3-qm900; do
  printf '%s\n' "${PACKAGES[@]}" | holds -x "$want" || fail "no $want package"
done
synopses=$(for deb in "${DEBS[@]}"; do dpkg-deb -f "$deb" Description | sed -n 1p; done)
[ "$(sort -u <<<"$synopses" | wc -l)" -eq ${#DEBS[@]} ] || { echo "$synopses"; fail "packages share a synopsis"; }
saw "each package has a synopsis of its own"

step "lintian"
lintian --fail-on error "${DEBS[@]}" >"$WORK/lintian.log" 2>&1 || { cat "$WORK/lintian.log"; fail "lintian found errors"; }
grep -E '^[EWI]:' "$WORK/lintian.log" | sed 's/^/    /' || saw "no tags"
# The one warning a package built outside Debian's archive cannot avoid:
# its changelog closes no bug of Debian's.
! grep -E '^[EW]:' "$WORK/lintian.log" | grep -v ' initial-upload-closes-no-bugs ' >/dev/null ||
  fail "lintian warns (above)"

step "package contents"
mkdir "$WORK/runtime"
dpkg-deb -x "$BUILD"/libqm900-1_*.deb "$WORK/runtime"
library=$(find "$WORK/runtime" -type f -name 'libQM900.so.1.*')
soname=$(objdump -p "$library" | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = libQM900.so.1 ] || fail "SONAME is '$soname'"
# Multiarch: the library in this architecture's folder, as Debian's own are.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
[ "$(dirname "${library#"$WORK/runtime"}")" = "/usr/lib/$multiarch" ] ||
  fail "libqm900-1 has its library at ${library#"$WORK/runtime"}, not in /usr/lib/$multiarch"
cmp -s "$(find "$WORK/runtime" -name 60-qm900.rules)" packaging/60-qm900.rules || fail "libqm900-1 has no 60-qm900.rules, or another"
for deb in "${DEBS[@]}"; do
  name=$(dpkg-deb -f "$deb" Package)
  [ "$name" = libqm900-1 ] && continue
  dpkg-deb -f "$deb" Depends | holds 'libqm900-1 (= ' || fail "$name does not depend on libqm900-1"
done
saw "SONAME libQM900.so.1 in /usr/lib/$multiarch of libqm900-1 with the udev rule; every other package depends on libqm900-1 (= version)"

for name in "${PACKAGES[@]}"; do
  if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | holds 'ok installed'; then
    fail "$name is installed on this machine already; not touching it"
  fi
done
installed_packages >"$WORK/packages.before"
qm900_files >"$WORK/files.before"

step "apt-get install ${DEBS[*]##*/}"
INSTALLED=("${PACKAGES[@]}")
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${DEBS[@]}" >"$WORK/apt.log" 2>&1 ||
  { cat "$WORK/apt.log"; fail "apt-get install failed"; }
installed_packages >"$WORK/packages.installed"
# Packages that were not there before (by name; a changed version shows in
# the comparison after the purge).
names() { cut -d' ' -f1 "$1" | cut -d: -f1 | sort -u; }
for name in $(comm -13 <(names "$WORK/packages.before") <(names "$WORK/packages.installed")); do
  printf '%s\n' "${PACKAGES[@]}" | holds -x "$name" || INSTALLED+=("$name")
done
[ ${#INSTALLED[@]} -eq ${#PACKAGES[@]} ] || saw "dependencies apt-get added: ${INSTALLED[*]:${#PACKAGES[@]}}"

ldconfig -p | holds 'libQM900.so.1 ' || fail "ldconfig's cache has no libQM900.so.1 (trigger?)"
grep -qx 'ExecStart=/usr/bin/qm900-gateway --config /etc/qm900-gateway/gateway.toml' \
  /usr/lib/systemd/system/qm900-gateway.service || fail "the installed unit does not run /usr/bin/qm900-gateway"
unit="the unit names /usr/bin/qm900-gateway"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify /usr/lib/systemd/system/qm900-gateway.service >"$WORK/unit.log" 2>&1 ||
    { cat "$WORK/unit.log"; fail "systemd-analyze verify refused the unit"; }
  unit="systemd-analyze verify accepts the unit"
fi
saw "ldconfig knows libQM900.so.1; $unit"
# The configuration: the example, a conffile (dpkg keeps the admin's edits),
# usable as it is. Nothing else of ours in /etc: no link that enables the
# service, which waits for its configuration.
config=/etc/qm900-gateway/gateway.toml
cmp -s "$config" packaging/qm900-gateway.toml || fail "$config is not the example configuration"
dpkg-query -W -f='${Conffiles}\n' qm900-tools | holds "^ $config [0-9a-f]\{32\}$" ||
  fail "$config is not a conffile of qm900-tools"
/usr/bin/qm900-gateway --check-config "$config" >/dev/null || fail "qm900-gateway refused $config"
qm900_files >"$WORK/files.installed"
comm -13 "$WORK/files.before" "$WORK/files.installed" | grep '^/etc/' >"$WORK/etc.installed" || true
printf '%s\n' /etc/qm900-gateway "$config" | diff - "$WORK/etc.installed" >"$WORK/etc.diff" ||
  { cat "$WORK/etc.diff"; fail "installing put other files than $config into /etc (above)"; }
saw "$config: the example, a conffile, usable; no other file in /etc (the service is not enabled)"

step "as a user (nobody): pkg-config, find_package, qm900.hpp, python3, qm900 doctor"
mkdir "$WORK/user"
chown nobody:nogroup "$WORK/user"
pc_dir=$(dirname "$(dpkg -L libqm900-dev | grep '/qm900\.pc$')")
cmake_dir=$(dirname "$(dpkg -L libqm900-dev | grep '/QM900Config\.cmake$')")
setpriv --reuid=nobody --regid=nogroup --clear-groups -- env -i TMPDIR="$WORK/user" \
  bash "$SRC/packaging/tests/use-installed.sh" "$WORK/user" "$pc_dir" "$cmake_dir"

step "apt-get purge"
purge_installed || fail "apt-get purge failed"
installed_packages >"$WORK/packages.after"
qm900_files >"$WORK/files.after"
diff "$WORK/packages.before" "$WORK/packages.after" >"$WORK/packages.diff" ||
  { cat "$WORK/packages.diff"; fail "the installed packages differ from before"; }
if ! diff "$WORK/files.before" "$WORK/files.after" >"$WORK/files.diff"; then
  cat "$WORK/files.diff"
  # Left behind by the packages: reported, then removed, so that the next
  # run meets the machine as it was.
  comm -13 "$WORK/files.before" "$WORK/files.after" | while IFS= read -r left; do rm -rf -- "$left"; done
  fail "qm900 files differ from before"
fi
! ldconfig -p | holds 'libQM900.so.1 ' || fail "ldconfig's cache still has libQM900.so.1"
saw "the same $(wc -l <"$WORK/packages.after") packages as before, no qm900 file left, ldconfig's cache clean"
