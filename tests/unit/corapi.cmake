# The frame-grabber stand-in's portable logic, in both presets.
tapcal_test(NAME corapi_logic_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/corapi_logic_test.cpp
  LIBS corapi_logic)
if(WIN32)
  # Wine sees the Linux root as drive Z:.
  target_compile_definitions(corapi_logic_test PRIVATE
    TAPCAL_CAMERA_FILES_DIR="Z:${PROJECT_SOURCE_DIR}/camera-files")
else()
  target_compile_definitions(corapi_logic_test PRIVATE
    TAPCAL_CAMERA_FILES_DIR="${PROJECT_SOURCE_DIR}/camera-files")
endif()

# The virtual instrument's frame link over loopback TCP (native only).
tapcal_test(NAME frame_link_test NATIVE_ONLY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_link_test.cpp
  LIBS sim_frame_link corapi_logic)
