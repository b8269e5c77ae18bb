# The virtual instrument's bridges and CANopen nodes (native only).
if(NOT WIN32 AND NOT TARGET sim_can_bus)
  add_library(sim_can_bus STATIC ${CMAKE_CURRENT_LIST_DIR}/can_bus.cpp)
  target_include_directories(sim_can_bus PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(sim_can_bus PUBLIC tapcal_canopen_protocol)
  find_package(Threads REQUIRED)
  target_link_libraries(sim_can_bus PUBLIC Threads::Threads)
endif()
