# The frame ring's reader racing corapi.dll at full frame rate, under Wine,
# against the native test-pattern server (see corapi.cmake).
if(WIN32 AND TAPCAL_FRAME_PATTERN_SERVER)
  add_executable(frame_ring_race_win_test ${CMAKE_CURRENT_LIST_DIR}/frame_ring_race_test.cpp)
  target_include_directories(frame_ring_race_win_test PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(frame_ring_race_win_test PRIVATE tapcal_acquisition
                        tapcal_acquisition_win32 corapi GTest::gtest_main)
  target_compile_definitions(frame_ring_race_win_test PRIVATE
    TAPCAL_CAMERA_FILES_DIR="Z:${PROJECT_SOURCE_DIR}/camera-files")
  add_test(NAME frame_ring_race_win_test
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/with-frame-server ${TAPCAL_FRAME_PATTERN_SERVER}
                   -- ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:frame_ring_race_win_test>
                   --gtest_color=no)
  set_tests_properties(frame_ring_race_win_test PROPERTIES TIMEOUT 120)
endif()
