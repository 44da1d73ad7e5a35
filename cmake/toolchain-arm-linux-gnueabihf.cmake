# Cross build for armhf (32-bit ARMv7, hard float) Linux with Debian's
# crossbuild-essential-armhf, the target's libraries from multiarch
# (libfoo-dev:armhf), run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(QM900_TRIPLE arm-linux-gnueabihf)
set(QM900_QEMU_NAME qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-linux-multiarch.cmake)
# 64-bit time_t and file offsets: the top-level CMakeLists.txt asks for them
# on every 32-bit Linux build.
# -Wno-psabi: GCC notes at every std::list or vector iterator passed by
# value that its passing changed in GCC 7.1; everything here is built with
# one newer compiler.
set(CMAKE_C_FLAGS_INIT "-Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
