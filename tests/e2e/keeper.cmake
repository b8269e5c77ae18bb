# The run keeper, tapcal-run.exe, under Wine against the virtual instrument:
# a complete run kept byte for byte with its record, a run interrupted by
# Ctrl+C in the middle of its balancing, a keeper ended by force there (the
# program must end with it), a runs folder that cannot be made, and keepers
# whose names are taken (as by one started in the same second).
# The keeper's code is the same for both architectures; the 64-bit build
# runs these.
if(WIN32 AND TARGET tapcal-run AND CMAKE_SIZEOF_VOID_P EQUAL 8)
  find_program(PYTHON3 python3 REQUIRED)
  foreach(scenario complete interrupted killed unwritable_folder same_second)
    add_test(NAME keeper_${scenario}
             COMMAND ${PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/keeper_test.py ${scenario}
                     --bin ${TAPCAL_BIN_DIR} --sim ${TAPCAL_SIM}
                     --file-version ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0
                     --product-version ${TAPCAL_PRODUCT_VERSION})
    set_tests_properties(keeper_${scenario} PROPERTIES TIMEOUT 900 PROCESSORS 2 LABELS e2e)
  endforeach()
endif()
