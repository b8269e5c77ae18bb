tapcal_test(NAME display_tables_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/display_tables_test.cpp
  LIBS tapcal_display tapcal_acquisition fake_corapi fake_frame_semaphore)

tapcal_test(NAME display_worker_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/display_worker_test.cpp
  LIBS tapcal_display tapcal_acquisition fake_corapi fake_frame_semaphore)
