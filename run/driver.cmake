# The run driver and the program itself.
tapcal_module(NAME tapcal_run_driver
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/run_driver.cpp
  WIN32_SOURCES ${CMAKE_CURRENT_LIST_DIR}/run_seam_win32.cpp)

if(WIN32 AND TARGET corapi AND TARGET TarvolenCANopen AND TARGET tapcal_calibration)
  add_executable(tapcal ${CMAKE_CURRENT_LIST_DIR}/main_win32.cpp)
  # The modules call one another (the pipeline runs the presets, the presets
  # report through the acquisition's status report), so the static libraries
  # are searched as one group.
  target_link_libraries(tapcal PRIVATE
    "$<LINK_GROUP:RESCAN,tapcal_run_driver,tapcal_run_driver_win32,tapcal_run,tapcal_run_identity,tapcal_run_win32,tapcal_calibration,tapcal_calibration_win32,tapcal_sampling,tapcal_display,tapcal_display_win32,tapcal_acquisition,tapcal_acquisition_win32,tapcal_camera,tapcal_camera_win32,tapcal_timing_win32,tapcal_instrument>"
    corapi TarvolenCANopen ws2_32 gdi32 user32)
  add_dependencies(tapcal DispResources)
endif()
