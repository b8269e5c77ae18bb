# The frame-grabber library against real frame links. A native helper serves
# test patterns (with-frame-server); the same test runs natively against the
# library over POSIX sockets and under Wine against corapi.dll.
if(NOT WIN32)
  add_executable(frame_pattern_server ${CMAKE_CURRENT_LIST_DIR}/frame_pattern_server.cpp)
  target_link_libraries(frame_pattern_server PRIVATE sim_frame_link)
  target_compile_options(frame_pattern_server PRIVATE -O2)

  tapcal_frame_server_test(NAME corapi_link_test TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/corapi_link_test.cpp
    LIBS corapi_native)
else()
  # The native helper comes from the native build that TAPCAL_SIM points at.
  get_filename_component(tapcal_native_tree ${TAPCAL_SIM} DIRECTORY)
  get_filename_component(tapcal_native_tree ${tapcal_native_tree} DIRECTORY)
  set(TAPCAL_FRAME_PATTERN_SERVER
      ${tapcal_native_tree}/tests/integration/frame_pattern_server CACHE FILEPATH
      "native frame_pattern_server used by the Windows frame-grabber tests")

  # The test reads the link itself too, with the library's own socket code.
  tapcal_frame_server_test(NAME corapi_link_win_test TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/corapi_link_test.cpp
            ${PROJECT_SOURCE_DIR}/platform/corapi/link_socket_win32.cpp
    LIBS corapi corapi_logic ws2_32)
endif()
