# The frame link of the virtual instrument (native only).
if(NOT WIN32 AND NOT TARGET sim_frame_link)
  find_package(Threads REQUIRED)
  add_library(sim_frame_link STATIC ${CMAKE_CURRENT_LIST_DIR}/frame_link.cpp)
  target_include_directories(sim_frame_link PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(sim_frame_link PUBLIC corapi_logic Threads::Threads)
  # 200 frames a second must stay cheap in the sanitised build too.
  target_compile_options(sim_frame_link PRIVATE -O2)
endif()
