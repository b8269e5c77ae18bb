# The run driver's Windows seam under Wine: the display thread of a pass.
if(WIN32)
  tapcal_test(NAME run_seam_win_test WINDOWS_ONLY
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/run_seam_win_test.cpp
    LIBS tapcal_run_driver_win32 tapcal_display_win32 tapcal_display tapcal_acquisition
         tapcal_acquisition_win32 fake_corapi import_hook user32)
  target_include_directories(run_seam_win_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
endif()
