# tapcal-sim as a whole process (native build only).
if(NOT WIN32)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME sim_process_test
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/sim_process_test.py
                   $<TARGET_FILE:tapcal-sim>)
  set_tests_properties(sim_process_test PROPERTIES TIMEOUT 120)
endif()
