# What the two Windows cross-builds share. The toolchain file of each
# architecture names its processor and its mingw-w64 target triple, then
# includes this file; nothing else in the tree depends on the architecture.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${TAPCAL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TAPCAL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TAPCAL_MINGW_TRIPLE}-windres)
# The binutils of the same target read the built programs' import tables.
set(TAPCAL_OBJDUMP ${TAPCAL_MINGW_TRIPLE}-objdump)
# Its dlltool makes import libraries from a list of exports.
set(TAPCAL_DLLTOOL ${TAPCAL_MINGW_TRIPLE}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${TAPCAL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows programs run under Wine, in the build tree's own prefix. Wine picks
# its 32-bit or 64-bit loader from the program itself, so one emulator serves
# both architectures.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run)
