tapcal_test(NAME tap_sampling_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tap_sampling_test.cpp
  LIBS tapcal_sampling tapcal_acquisition fake_corapi fake_frame_semaphore fake_pause)

tapcal_test(NAME tap_balance_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tap_balance_test.cpp
  LIBS tapcal_calibration tapcal_instrument fake_tap_measurements fake_camera_commands
       fake_message_box fake_canopen fake_pause)
