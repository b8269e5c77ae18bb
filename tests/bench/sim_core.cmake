# The virtual camera's frame cost: rendering alone (Google Benchmark), and
# the whole process at 200 frames per second (sim_cpu_bench.py, run by hand:
#   python3 tests/bench/sim_cpu_bench.py build/<tree>/sim/tapcal-sim).
if(NOT WIN32)
  find_package(benchmark REQUIRED)
  add_executable(sim_render_bench ${CMAKE_CURRENT_LIST_DIR}/sim_render_bench.cpp)
  target_link_libraries(sim_render_bench PRIVATE sim_core benchmark::benchmark_main)
endif()
