# Cross-build for 64-bit Arm Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu) against the arm64 development packages installed
# beside the host's (dpkg --add-architecture arm64; libfmt-dev:arm64, ...).
# The test binaries run under qemu-user; scripts/cross-test installs all of it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The arm64 packages put their libraries, CMake package files and .pc files
# under /usr/lib/aarch64-linux-gnu; the compiler reports that directory, so
# find_package looks there. pkg-config must see those .pc files and never the
# host's, or a library would be found whose objects the linker refuses.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# ctest, and the test discovery at build and test time, run every test binary
# through this emulator. A test that starts the server binary itself relies on
# the kernel's binfmt_misc entry for arm64 executables (scripts/cross-test
# registers it).
find_program(ENCORE_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${ENCORE_QEMU_AARCH64}")
