# Helpers shared by the module and test folders.

# GoogleTest and GoogleMock from Debian's source package, built with the
# project's compiler (so also cross-compiled for the Windows build).
function(tapcal_add_googletest)
  if(TARGET gtest)
    return()
  endif()
  set(gtest_src /usr/src/googletest)
  if(NOT EXISTS ${gtest_src}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${gtest_src}: run script/setup")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(${gtest_src} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endfunction()

# tapcal_test(NAME name SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s]
#             [RESOURCE_LOCK ...] [NATIVE_ONLY] [WINDOWS_ONLY])
# A GoogleTest program registered with CTest. In the Windows build CTest runs
# it under Wine through the emulator of the toolchain file.
function(tapcal_test)
  cmake_parse_arguments(T "NATIVE_ONLY;WINDOWS_ONLY" "NAME;TIMEOUT"
                        "SOURCES;LIBS;LABELS;RESOURCE_LOCK;ENVIRONMENT" ${ARGN})
  if(T_NATIVE_ONLY AND WIN32)
    return()
  endif()
  if(T_WINDOWS_ONLY AND NOT WIN32)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_color=no)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if(T_RESOURCE_LOCK)
    set_tests_properties(${T_NAME} PROPERTIES RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
  if(T_ENVIRONMENT)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
endfunction()

# tapcal_module(NAME name SOURCES ... [WIN32_SOURCES ...] [LIBS ...])
# A module of the program: its portable sources form the library <name>
# (built in both presets); its _win32.cpp sources form <name>_win32 (Windows
# build only).
function(tapcal_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;WIN32_SOURCES;LIBS;WIN32_LIBS" ${ARGN})
  if(M_SOURCES)
    add_library(${M_NAME} STATIC ${M_SOURCES})
    target_include_directories(${M_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${M_NAME} PUBLIC ${M_LIBS})
  endif()
  if(WIN32 AND M_WIN32_SOURCES)
    add_library(${M_NAME}_win32 STATIC ${M_WIN32_SOURCES})
    target_include_directories(${M_NAME}_win32 PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${M_NAME}_win32 PUBLIC ${M_WIN32_LIBS})
  endif()
endfunction()

# The native virtual instrument, for Windows tests that run against it.
set(TAPCAL_SIM ${PROJECT_SOURCE_DIR}/build/native/sim/tapcal-sim CACHE FILEPATH
    "tapcal-sim binary used by the Windows tests that need the virtual instrument")

# tapcal_sim_test(NAME name SOURCES ... [LIBS ...] [SIM_ARGS ...] [TIMEOUT s])
# A Windows GoogleTest program run under Wine against a virtual instrument of
# its own (tests/with-sim). The tests share the prefix's COM3, so they run one
# at a time.
function(tapcal_sim_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;SIM_ARGS" ${ARGN})
  if(NOT WIN32)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  add_test(NAME ${T_NAME}
           COMMAND ${PROJECT_SOURCE_DIR}/tests/with-sim ${T_SIM_ARGS} --
                   ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${T_NAME}> --gtest_color=no)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 180)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} RESOURCE_LOCK com3
                       ENVIRONMENT "TAPCAL_SIM=${TAPCAL_SIM}")
endfunction()

# tapcal_stdcall_exports(target convention def-file)
# A stand-in DLL built for __stdcall callers exports its operations by their
# plain names (CorManOpen, not CorManOpen@0), as such a vendor library
# does. The linker's own import library would then define plain symbols too,
# while a caller compiled for __stdcall refers to _CorManOpen@0: it is
# replaced by one made from the decorated list (def-file) that imports each
# operation by its plain name. Nothing changes for __cdecl.
function(tapcal_stdcall_exports target convention def)
  if(NOT convention STREQUAL "__stdcall")
    return()
  endif()
  target_link_options(${target} PRIVATE -Wl,--kill-at)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${def})
  # dlltool names the library's symbols after the output as given: by its
  # name alone, so that a program linked with it is the same from any tree.
  # The assembler it runs leaves two empty files in the temporary folder on
  # every call: they go into a folder of the build's own, removed after.
  set(tmp ${CMAKE_CURRENT_BINARY_DIR}/${target}-dlltool.tmp)
  add_custom_command(TARGET ${target} POST_BUILD
                     COMMAND ${CMAKE_COMMAND} -E rm -rf ${tmp}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${tmp}
                     COMMAND ${CMAKE_COMMAND} -E env TMPDIR=${tmp} TMP=${tmp} TEMP=${tmp}
                             ${TAPCAL_DLLTOOL} --kill-at --input-def ${def}
                             --output-lib $<TARGET_LINKER_FILE_NAME:${target}>
                     COMMAND ${CMAKE_COMMAND} -E rm -rf ${tmp}
                     WORKING_DIRECTORY $<TARGET_LINKER_FILE_DIR:${target}>
                     VERBATIM)
endfunction()
