tapcal_test(NAME cal_file_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cal_file_test.cpp
  LIBS tapcal_run)

tapcal_test(NAME instrument_discovery_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/instrument_discovery_test.cpp
  LIBS tapcal_run tapcal_run_identity tapcal_instrument fake_canopen fake_discovery_host)

# A libFuzzer target for the CAL-file reader, when clang is at hand (native
# build only). Built with clang beside the project's compiler; CTest runs a
# bounded, seeded pass over it.
if(NOT WIN32)
  find_program(TAPCAL_CLANGXX NAMES clang++ clang++-14)
  if(TAPCAL_CLANGXX)
    set(fuzz_bin ${CMAKE_CURRENT_BINARY_DIR}/cal_file_fuzz)
    set(fuzz_sources ${CMAKE_CURRENT_LIST_DIR}/cal_file_fuzz.cpp ${PROJECT_SOURCE_DIR}/run/cal_file.cpp)
    add_custom_command(OUTPUT ${fuzz_bin}
      COMMAND ${TAPCAL_CLANGXX} -std=c++20 -g -O1 -Wall -Wextra -Werror
              -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
              -I${PROJECT_SOURCE_DIR} ${fuzz_sources} -o ${fuzz_bin}
      DEPENDS ${fuzz_sources} ${PROJECT_SOURCE_DIR}/run/cal_file.h
      COMMENT "Building the CAL-file reader fuzz target with clang")
    add_custom_target(cal_file_fuzz ALL DEPENDS ${fuzz_bin})
    # The token and the separators lead the fuzzer into the MAC line quickly.
    set(fuzz_dict ${CMAKE_CURRENT_BINARY_DIR}/cal_file_fuzz.dict)
    file(WRITE ${fuzz_dict} "\"MACADDRESS\"\n\"macaddress\"\n\"0x\"\n\"\\x0D\\x0A\"\n\" = \"\n\"-\"\n\":\"\n")
    add_test(NAME cal_file_fuzz
             COMMAND ${fuzz_bin} -runs=200000 -seed=1 -max_len=600 -dict=${fuzz_dict})
    set_tests_properties(cal_file_fuzz PROPERTIES TIMEOUT 300)
  endif()
endif()

tapcal_test(NAME instrument_identity_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/instrument_identity_test.cpp
  LIBS tapcal_run_identity fake_discovery_host)
