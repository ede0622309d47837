# CMake toolchain for 64-bit ARM Linux from an amd64 Debian with the arm64
# architecture added (the arm64-cross chroot of tools/chroots/sid-chroot.sh): the
# aarch64-linux-gnu cross compiler, with headers and libraries from the
# arm64 packages in their multiarch folders.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# pkg-config reads only the arm64 .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
