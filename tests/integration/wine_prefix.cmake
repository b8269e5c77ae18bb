# The prefix helpers remake a prefix made with other Wine architectures, and
# a 32-bit program starts in it: run in the 32-bit build, whose programs are
# the ones that a prefix made before wine32 cannot start.
if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_test(NAME wine_prefix_test
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/wine_prefix_test.sh
                   ${CMAKE_CURRENT_BINARY_DIR}/wine-prefix-test
                   $<TARGET_FILE:cal_file_test> --gtest_list_tests)
  set_tests_properties(wine_prefix_test PROPERTIES TIMEOUT 300)
endif()
