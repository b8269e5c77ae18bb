# The frame ring's reader racing corapi.dll at full frame rate, under Wine,
# against the native test-pattern server (see corapi.cmake).
if(WIN32)
  tapcal_frame_server_test(NAME frame_ring_race_win_test TIMEOUT 120
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_ring_race_test.cpp
    LIBS tapcal_acquisition tapcal_acquisition_win32 corapi)
endif()
