if(NOT WIN32)
  find_package(benchmark REQUIRED)
  add_executable(tap_balance_bench ${CMAKE_CURRENT_LIST_DIR}/tap_balance_bench.cpp)
  target_include_directories(tap_balance_bench PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(tap_balance_bench PRIVATE tapcal_calibration tapcal_sampling
                        tapcal_instrument fake_sim_camera fake_message_box benchmark::benchmark_main)
endif()
