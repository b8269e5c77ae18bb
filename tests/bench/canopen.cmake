# SDO round trips of TarvolenCANopen.dll, under Wine against the virtual
# instrument (see canopen_bench.cpp for how to run it). Not a test.
if(WIN32)
  add_executable(canopen_bench ${CMAKE_CURRENT_LIST_DIR}/canopen_bench.cpp)
  target_link_libraries(canopen_bench PRIVATE TarvolenCANopen)
endif()
