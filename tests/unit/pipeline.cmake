tapcal_test(NAME pipeline_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipeline_test.cpp
  LIBS tapcal_acquisition fake_worker_thread fake_corapi fake_frame_semaphore)
