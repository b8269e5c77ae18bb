# The frame-grabber library against real frame links. A native helper serves
# test patterns (with-frame-server); the same test runs natively against the
# library over POSIX sockets and under Wine against corapi.dll.
if(NOT WIN32)
  add_executable(frame_pattern_server ${CMAKE_CURRENT_LIST_DIR}/frame_pattern_server.cpp)
  target_link_libraries(frame_pattern_server PRIVATE sim_frame_link)
  target_compile_options(frame_pattern_server PRIVATE -O2)

  add_executable(corapi_link_test ${CMAKE_CURRENT_LIST_DIR}/corapi_link_test.cpp)
  target_link_libraries(corapi_link_test PRIVATE corapi_native GTest::gtest_main)
  target_compile_definitions(corapi_link_test PRIVATE
    TAPCAL_CAMERA_FILES_DIR="${PROJECT_SOURCE_DIR}/camera-files")
  add_test(NAME corapi_link_test
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/with-frame-server $<TARGET_FILE:frame_pattern_server>
                   -- $<TARGET_FILE:corapi_link_test> --gtest_color=no)
  set_tests_properties(corapi_link_test PROPERTIES TIMEOUT 300)
else()
  # The native helper comes from the native build that TAPCAL_SIM points at.
  get_filename_component(tapcal_native_tree ${TAPCAL_SIM} DIRECTORY)
  get_filename_component(tapcal_native_tree ${tapcal_native_tree} DIRECTORY)
  set(TAPCAL_FRAME_PATTERN_SERVER
      ${tapcal_native_tree}/tests/integration/frame_pattern_server CACHE FILEPATH
      "native frame_pattern_server used by the Windows frame-grabber tests")

  # The test reads the link itself too, with the library's own socket code.
  add_executable(corapi_link_win_test ${CMAKE_CURRENT_LIST_DIR}/corapi_link_test.cpp
                 ${PROJECT_SOURCE_DIR}/platform/corapi/link_socket_win32.cpp)
  target_link_libraries(corapi_link_win_test PRIVATE corapi corapi_logic ws2_32 GTest::gtest_main)
  target_compile_definitions(corapi_link_win_test PRIVATE
    TAPCAL_CAMERA_FILES_DIR="Z:${PROJECT_SOURCE_DIR}/camera-files")
  add_test(NAME corapi_link_win_test
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/with-frame-server ${TAPCAL_FRAME_PATTERN_SERVER}
                   -- ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:corapi_link_win_test>
                   --gtest_color=no)
  set_tests_properties(corapi_link_win_test PROPERTIES TIMEOUT 300)
endif()
