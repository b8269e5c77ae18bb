# The frame-grabber stand-in's transfer at full rate with the display worker
# and the tap sampling reading at once: natively (under the preset's
# sanitizers, or ThreadSanitizer with TAPCAL_TSAN) and under Wine.
if(NOT WIN32)
  add_executable(corapi_stress_test ${CMAKE_CURRENT_LIST_DIR}/corapi_stress_test.cpp)
  target_link_libraries(corapi_stress_test PRIVATE tapcal_sampling tapcal_display
                        tapcal_acquisition corapi_native GTest::gtest_main)
  target_include_directories(corapi_stress_test PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(corapi_stress_test PRIVATE
    TAPCAL_CAMERA_FILES_DIR="${PROJECT_SOURCE_DIR}/camera-files")
  add_test(NAME corapi_stress_test
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/with-frame-server $<TARGET_FILE:frame_pattern_server>
                   -- $<TARGET_FILE:corapi_stress_test> --gtest_color=no)
  set_tests_properties(corapi_stress_test PROPERTIES TIMEOUT 300)
  if(TAPCAL_TSAN)
    # The binned camera: ThreadSanitizer cannot keep up with the full rate.
    set_tests_properties(corapi_stress_test PROPERTIES ENVIRONMENT
      "TAPCAL_STRESS_SMALL=1;TSAN_OPTIONS=halt_on_error=1 suppressions=${CMAKE_CURRENT_LIST_DIR}/corapi_stress.tsan")
  endif()
else()
  add_executable(corapi_stress_win_test ${CMAKE_CURRENT_LIST_DIR}/corapi_stress_test.cpp)
  target_link_libraries(corapi_stress_win_test PRIVATE tapcal_sampling tapcal_display
                        tapcal_acquisition tapcal_acquisition_win32 corapi GTest::gtest_main)
  target_include_directories(corapi_stress_win_test PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(corapi_stress_win_test PRIVATE
    TAPCAL_CAMERA_FILES_DIR="Z:${PROJECT_SOURCE_DIR}/camera-files")
  add_test(NAME corapi_stress_win_test
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/with-frame-server ${TAPCAL_FRAME_PATTERN_SERVER}
                   -- ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:corapi_stress_win_test>
                   --gtest_color=no)
  set_tests_properties(corapi_stress_win_test PROPERTIES TIMEOUT 300)
endif()
