tapcal_test(NAME camera_protocol_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/camera_protocol_test.cpp
  LIBS tapcal_camera fake_serial fake_pause fake_corapi)
