# Cross build for arm64 (aarch64) Linux with Debian's crossbuild-essential-arm64,
# the target's libraries from multiarch (libfoo-dev:arm64), run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QM900_TRIPLE aarch64-linux-gnu)
set(QM900_QEMU_NAME qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-linux-multiarch.cmake)
