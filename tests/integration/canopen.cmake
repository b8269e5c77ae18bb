# TarvolenCANopen.dll under Wine against the virtual instrument, one program
# per instrument set-up.
if(WIN32)
  foreach(setup one three silent abort)
    if(setup STREQUAL one)
      set(args)
      set(define 1)
    elseif(setup STREQUAL three)
      set(args --bridges 3 --mac 02-00-00-00-00-10)
      set(define 3)
    elseif(setup STREQUAL silent)
      set(args --fault silent-bridge)
      set(define "'s'")
    else()
      set(args --fault sdo-abort)
      set(define "'a'")
    endif()
    tapcal_sim_test(NAME canopen_sim_${setup}_test
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/canopen_sim_test.cpp
              ${PROJECT_SOURCE_DIR}/tests/unit/canopen_test_peer.cpp
      LIBS TarvolenCANopen tapcal_canopen_protocol ws2_32
      SIM_ARGS ${args})
    target_compile_definitions(canopen_sim_${setup}_test PRIVATE CANOPEN_SIM_SETUP=${define})
  endforeach()
endif()
