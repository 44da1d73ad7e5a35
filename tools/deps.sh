# Sourced by ./run and ./test: installs the Debian packages the build needs.
# As root it runs apt-get; otherwise it prints the exact command to run.

QM900_PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libhidapi-dev
  qt6-base-dev xvfb xauth fonts-noto-cjk
  clang libclang-rt-14-dev
  # the format check and the linter (tools/format.sh, tools/tidy.sh)
  clang-format clang-tidy
  python3 python3-pytest
  libcli11-dev nlohmann-json3-dev
  # qm900-gateway and its tests (a private mosquitto broker, schema checks)
  libtomlplusplus-dev libspdlog-dev zlib1g-dev libmosquitto-dev
  mosquitto mosquitto-clients python3-jsonschema
  # the three-node broker cluster of the failover test (JetStream + MQTT)
  nats-server
  # openssl makes the certificate of the EPCIS tests' HTTPS capture server
  openssl
  # promtool, which checks scrapes of the gateway's /metrics
  prometheus
  # the example consumer and its test; Jinja renders the Home Assistant templates in the discovery test
  python3-paho-mqtt python3-jinja2
  # the test of its status page in headless Chromium
  chromium chromium-driver python3-selenium
  # the programs' man pages, made from their --help at build time
  help2man
  # a serial device server (raw TCP and RFC 2217) in front of the emulator's pty
  ser2net
)

# The Windows stage of ./test: mingw-w64 cross compilers (posix thread model
# included) and Wine to run what they build.
QM900_WINDOWS_PACKAGES=(
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine64 wine
)

# The package stage of ./test: CPack's Debian generator (dpkg-shlibdeps,
# file, objdump) and lintian.
QM900_PACKAGE_TOOLS=(
  dpkg-dev file binutils lintian
)

# The ARM stage of ./test: Debian's cross compilers, qemu-user (its static
# build runs the targets' programs with no binfmt registration), and each
# target's libraries from Debian multiarch, installed as PACKAGE:ARCH
# (installing them moves the host's libc6 and libssl3 to the same version).
# What is installed for another architecture is never removed again.
QM900_ARM_ARCHES=(arm64 armhf)
QM900_ARM_PACKAGES=(
  crossbuild-essential-arm64 crossbuild-essential-armhf qemu-user-static
)
QM900_ARM_TARGET_PACKAGES=(
  libgtest-dev libgmock-dev libssl-dev libhidapi-dev
  libtomlplusplus-dev libspdlog-dev zlib1g-dev libmosquitto-dev
)

# Adds the ARM architectures to dpkg (once), then installs the ARM stage's
# packages, the targets' libraries for each of them.
qm900_install_arm_packages() {
  local arch p wanted=("${QM900_ARM_PACKAGES[@]}" "${QM900_PACKAGE_TOOLS[@]}")
  for arch in "${QM900_ARM_ARCHES[@]}"; do
    if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
      if [ "$(id -u)" -ne 0 ]; then
        echo "The ARM stage needs the $arch architecture in dpkg: sudo dpkg --add-architecture $arch" >&2
        return 1
      fi
      echo "==> dpkg --add-architecture $arch"
      dpkg --add-architecture "$arch"
    fi
    for p in "${QM900_ARM_TARGET_PACKAGES[@]}"; do wanted+=("$p:$arch"); done
  done
  qm900_install_packages "${wanted[@]}"
}

qm900_install_packages() {
  local missing=()
  local p
  for p in "${QM900_PACKAGES[@]}" "$@"; do
    [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) == *"install ok installed"* ]] || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "==> installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "Missing packages: ${missing[*]}" >&2
    echo "Install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    return 1
  fi
}
