# The frame-grabber stand-in's transfer at full rate with the display worker
# and the tap sampling reading at once: natively (under the preset's
# sanitizers, or ThreadSanitizer with TAPCAL_TSAN) and under Wine.
if(NOT WIN32)
  tapcal_frame_server_test(NAME corapi_stress_test TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/corapi_stress_test.cpp
    LIBS tapcal_sampling tapcal_display tapcal_acquisition corapi_native)
  if(TAPCAL_TSAN)
    # The binned camera: ThreadSanitizer cannot keep up with the full rate.
    set_tests_properties(corapi_stress_test PROPERTIES ENVIRONMENT
      "TAPCAL_STRESS_SMALL=1;TSAN_OPTIONS=halt_on_error=1 suppressions=${CMAKE_CURRENT_LIST_DIR}/corapi_stress.tsan")
  endif()
else()
  tapcal_frame_server_test(NAME corapi_stress_win_test TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/corapi_stress_test.cpp
    LIBS tapcal_sampling tapcal_display tapcal_acquisition tapcal_acquisition_win32 corapi)
endif()
