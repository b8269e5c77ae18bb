# Whole passes with the stand-in frame-grabber library, the camera channel,
# the display's worker and the virtual instrument.
if(WIN32)
  tapcal_sim_test(NAME pipeline_passes_win_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipeline_win_test.cpp
    LIBS tapcal_acquisition tapcal_acquisition_win32 tapcal_display_win32 tapcal_display
         tapcal_camera tapcal_camera_win32 tapcal_acquisition corapi)
  add_dependencies(pipeline_passes_win_test camera_files)
endif()
