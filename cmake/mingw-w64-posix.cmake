# Cross-build for 64-bit Windows with the POSIX-threads flavour of mingw-w64.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TAPCAL_MINGW_TRIPLE x86_64-w64-mingw32)
# The architecture's name in the release package's file name.
set(TAPCAL_PACKAGE_ARCH x64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
