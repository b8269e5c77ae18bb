# Cross-build for 32-bit Windows with the POSIX-threads flavour of mingw-w64:
# the program for workstations whose vendors' libraries are 32-bit DLLs. Its
# programs run under 32-bit Wine (Debian's wine32).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(TAPCAL_MINGW_TRIPLE i686-w64-mingw32)
# The architecture's name in the release package's file name.
set(TAPCAL_PACKAGE_ARCH x86)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
