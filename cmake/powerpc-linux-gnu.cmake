# Toolchain for the board's build: 32-bit big-endian PowerPC Linux with
# Debian's cross compilers (g++-powerpc-linux-gnu) and glibc's default 32-bit
# long, time_t and off_t, as on the board. Programs and unit tests built with
# it run on this machine under qemu-user (qemu-ppc-static).
#
# The target's SQLite, GoogleTest and libmicrohttpd are not part of Debian's cross sysroot:
# scripts/cross.sh builds them into a prefix and passes it as GW_CROSS_PREFIX.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)

set(GW_CROSS_TRIPLE powerpc-linux-gnu)
set(GW_CROSS_SYSROOT /usr/${GW_CROSS_TRIPLE})
set(CMAKE_C_COMPILER ${GW_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${GW_CROSS_TRIPLE}-g++)

# try_compile projects read this file again: hand them the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES GW_CROSS_PREFIX)
if(NOT GW_CROSS_PREFIX AND DEFINED ENV{GW_CROSS_PREFIX})
  set(GW_CROSS_PREFIX $ENV{GW_CROSS_PREFIX})
endif()

set(CMAKE_FIND_ROOT_PATH ${GW_CROSS_SYSROOT} ${GW_CROSS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees the target's libraries only.
set(ENV{PKG_CONFIG_LIBDIR} ${GW_CROSS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# CTest and GoogleTest's test discovery run target programs through this.
find_program(GW_QEMU_PPC qemu-ppc-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${GW_QEMU_PPC} -L ${GW_CROSS_SYSROOT})
