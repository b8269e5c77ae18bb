# One acknowledged camera command through the real serial channel, under Wine
# against the pseudo-terminal peer; run by hand (see the source).
if(WIN32)
  add_executable(camera_command_bench ${CMAKE_CURRENT_LIST_DIR}/camera_command_bench.cpp)
  target_link_libraries(camera_command_bench PRIVATE tapcal_camera tapcal_camera_win32
                        serial_peer_link fake_corapi)
  target_include_directories(camera_command_bench PRIVATE ${PROJECT_SOURCE_DIR}
                             ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/tests/integration)
endif()
