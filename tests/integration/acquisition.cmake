tapcal_test(NAME frame_ring_win_test WINDOWS_ONLY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_ring_win_test.cpp
  LIBS tapcal_acquisition tapcal_acquisition_win32 fake_corapi)
