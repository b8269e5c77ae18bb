# Fakes of the calibration's seams.

# SendCameraCommand: records each command's characters
# and length; a hook can play the camera.
add_library(fake_camera_commands STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_camera_commands.cpp)
target_include_directories(fake_camera_commands PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)

# The calibration's message box.
add_library(fake_message_box STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_message_box.cpp)
target_include_directories(fake_message_box PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)

# Scripted tap measurements, linked in place of tapcal_sampling.
# Each call counts a frame in the shared frame state and lets the virtual
# clock run.
add_library(fake_tap_measurements STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_tap_measurements.cpp)
target_include_directories(fake_tap_measurements PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(fake_tap_measurements PUBLIC tapcal_acquisition fake_pause fake_frame_semaphore)

# The virtual instrument's camera for closed-loop runs of the procedure over
# the real sampling: answers the commands, follows the light writes, fills the
# scripted frame grabber's buffers as the virtual clock runs. Native only, as
# the virtual instrument is.
if(NOT WIN32)
  add_library(fake_sim_camera STATIC ${CMAKE_CURRENT_LIST_DIR}/sim_camera.cpp)
  target_include_directories(fake_sim_camera PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(fake_sim_camera PUBLIC sim_core tapcal_acquisition fake_corapi fake_canopen
                        fake_pause fake_camera_commands fake_frame_semaphore)
endif()
