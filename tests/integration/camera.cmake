# The real serial channel under Wine against a pseudo-terminal peer that
# serial_peer.py makes and maps to COM3 of a Wine prefix of the run's own.
if(WIN32)
  add_library(serial_peer_link STATIC ${CMAKE_CURRENT_LIST_DIR}/serial_peer_link.cpp)
  target_link_libraries(serial_peer_link PUBLIC ws2_32)

  add_executable(serial_channel_win_test ${CMAKE_CURRENT_LIST_DIR}/serial_channel_win_test.cpp)
  target_link_libraries(serial_channel_win_test PRIVATE tapcal_camera_win32 serial_peer_link
                        import_hook GTest::gtest_main)
  target_include_directories(serial_channel_win_test PRIVATE ${PROJECT_SOURCE_DIR}
                             ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_LIST_DIR})
  add_test(NAME serial_channel_win_test
           COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/serial_peer.py --
                   ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:serial_channel_win_test>
                   --gtest_color=no)
  set_tests_properties(serial_channel_win_test PROPERTIES TIMEOUT 180)
endif()
