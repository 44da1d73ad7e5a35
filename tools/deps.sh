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
