tapcal_test(NAME run_driver_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/run_driver_test.cpp
  LIBS tapcal_run_driver tapcal_instrument tapcal_acquisition fake_canopen fake_pause fake_corapi fake_frame_semaphore)
