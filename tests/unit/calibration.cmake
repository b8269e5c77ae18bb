tapcal_test(NAME tap_sampling_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tap_sampling_test.cpp
  LIBS tapcal_sampling tapcal_acquisition fake_corapi fake_frame_semaphore fake_pause)

tapcal_test(NAME tap_balance_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tap_balance_test.cpp
  LIBS tapcal_calibration tapcal_instrument tapcal_acquisition fake_tap_measurements fake_camera_commands
       fake_message_box fake_canopen fake_pause fake_frame_semaphore)

# The procedure over the real sampling against the virtual instrument's
# camera model.
# The grid of mismatches, the frame rates and the noise run as CTest entries
# of their own, side by side; the first entry keeps the rest.
if(NOT WIN32)
  tapcal_test(NAME tap_balance_closed_loop_test NATIVE_ONLY
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tap_balance_closed_loop_test.cpp
    LIBS tapcal_calibration tapcal_sampling tapcal_instrument tapcal_acquisition fake_sim_camera
         fake_message_box fake_frame_semaphore fake_canopen)
  set(closed_loop_shards GridMode0 GridMode1 GridMode2 GridMode3 FrameRates Noise SurveyLowNoise
      SurveyHighNoise)
  set(closed_loop_rest "")
  foreach(shard IN LISTS closed_loop_shards)
    string(TOLOWER ${shard} shard_name)
    add_test(NAME tap_balance_closed_loop_${shard_name}
             COMMAND tap_balance_closed_loop_test --gtest_color=no --gtest_filter=${shard}/*)
    set_tests_properties(tap_balance_closed_loop_${shard_name} PROPERTIES TIMEOUT 300)
    list(APPEND closed_loop_rest "${shard}/*")
  endforeach()
  list(JOIN closed_loop_rest ":" closed_loop_rest)
  set_tests_properties(tap_balance_closed_loop_test PROPERTIES
                       ENVIRONMENT "GTEST_FILTER=-${closed_loop_rest}")
endif()

# The procedure over the real command protocol, on the scripted serial line.
tapcal_test(NAME tap_balance_serial_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tap_balance_serial_test.cpp
  LIBS tapcal_calibration tapcal_camera tapcal_instrument tapcal_acquisition fake_tap_measurements
       fake_serial fake_message_box fake_canopen fake_pause fake_corapi fake_frame_semaphore)
