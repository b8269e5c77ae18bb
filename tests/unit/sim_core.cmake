# The virtual instrument's core: sensor model, camera line, options, state.
tapcal_test(NAME sim_model_test NATIVE_ONLY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sim_model_test.cpp LIBS sim_core)
tapcal_test(NAME sim_camera_test NATIVE_ONLY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sim_camera_test.cpp LIBS sim_core)
tapcal_test(NAME sim_options_test NATIVE_ONLY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sim_options_test.cpp LIBS sim_core)
# It holds sim/README.md's tables to the options' and faults' tables.
if(NOT WIN32)
  target_compile_definitions(sim_options_test PRIVATE TAPCAL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
tapcal_test(NAME sim_state_test NATIVE_ONLY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sim_state_test.cpp LIBS sim_core)

# The program's tap-balance procedure run against the virtual sensor.
tapcal_test(NAME sim_calibration_test NATIVE_ONLY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sim_calibration_test.cpp
  LIBS tapcal_calibration tapcal_instrument tapcal_acquisition sim_core fake_frame_semaphore)
