# The frame-grabber library under load (a Windows program; run it under Wine
# from the bin folder, beside the camera files: ../../cmake/wine-run
# corapi_bench.exe [seconds]).
if(WIN32)
  add_executable(corapi_bench ${CMAKE_CURRENT_LIST_DIR}/corapi_bench.cpp)
  target_link_libraries(corapi_bench PRIVATE corapi corapi_logic ws2_32)
  add_dependencies(corapi_bench camera_files)
endif()
