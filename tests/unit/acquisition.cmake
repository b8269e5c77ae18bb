tapcal_test(NAME status_report_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/status_report_test.cpp
  LIBS tapcal_acquisition fake_corapi fake_frame_semaphore)

tapcal_test(NAME frame_ring_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_ring_test.cpp
  LIBS tapcal_acquisition fake_corapi fake_frame_semaphore)

tapcal_test(NAME frame_watch_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_watch_test.cpp
  LIBS tapcal_calibration tapcal_sampling tapcal_instrument tapcal_acquisition fake_corapi
       fake_camera_commands fake_canopen fake_message_box fake_pause fake_frame_semaphore)
