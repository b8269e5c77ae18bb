tapcal_test(NAME tap_sampling_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tap_sampling_test.cpp
  LIBS tapcal_sampling tapcal_acquisition fake_corapi fake_frame_semaphore fake_pause)

tapcal_test(NAME tap_balance_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tap_balance_test.cpp
  LIBS tapcal_calibration tapcal_instrument tapcal_acquisition fake_tap_measurements fake_camera_commands
       fake_message_box fake_canopen fake_pause fake_frame_semaphore)

# The procedure over the real sampling against the virtual instrument's
# camera model.
if(TARGET fake_sim_camera)
  tapcal_test(NAME tap_balance_closed_loop_test NATIVE_ONLY
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tap_balance_closed_loop_test.cpp
    LIBS tapcal_calibration tapcal_sampling tapcal_instrument tapcal_acquisition fake_sim_camera
         fake_message_box fake_frame_semaphore)
endif()
