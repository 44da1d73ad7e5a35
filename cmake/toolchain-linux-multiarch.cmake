# Shared by the Linux cross toolchains: Debian's cross compiler for
# QM900_TRIPLE, the target's libraries from Debian multiarch (installed as
# libfoo-dev:ARCH into /usr/lib/QM900_TRIPLE, headers in /usr/include), and
# the target's programs run by qemu-user with no binfmt registration.
set(CMAKE_SYSTEM_NAME Linux)

find_program(CMAKE_C_COMPILER NAMES ${QM900_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${QM900_TRIPLE}-g++ REQUIRED)
set(CMAKE_LIBRARY_ARCHITECTURE ${QM900_TRIPLE})

# The cross compiler's own libc sits in /usr/TRIPLE; everything else is the
# host's /usr with the target's multiarch folders. Programs (pkg-config,
# python3, the host's tools) are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${QM900_TRIPLE} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Only the target's .pc files: a host one would hand out x86-64 libraries.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${QM900_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# ctest, gtest discovery and add_custom_command run the target's programs
# through this. The target's dynamic loader and libraries come from the
# multiarch folders the loader searches itself, so qemu needs no -L prefix
# (the cross compiler's /usr/TRIPLE holds an older libc than multiarch, and
# mixing the two loaders' libcs fails).
find_program(QM900_QEMU NAMES ${QM900_QEMU_NAME}-static ${QM900_QEMU_NAME} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QM900_QEMU})
