# The display window under Xvfb: display_xvfb.sh gives the program an X
# server of its own and takes the screenshots it asks for.
if(WIN32)
  add_executable(display_window_test ${CMAKE_CURRENT_LIST_DIR}/display_window_test.cpp)
  target_link_libraries(display_window_test PRIVATE tapcal_display_win32 tapcal_display
                        tapcal_acquisition tapcal_acquisition_win32 fake_corapi import_hook
                        GTest::gtest_main)
  target_include_directories(display_window_test PRIVATE ${PROJECT_SOURCE_DIR}
                             ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_LIST_DIR})
  add_dependencies(display_window_test DispResources)
  add_test(NAME display_window_test
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/display_xvfb.sh ${CMAKE_CROSSCOMPILING_EMULATOR}
                   $<TARGET_FILE:display_window_test> --gtest_color=no)
  # Its own wineserver session in the prefix of the tests that need a display:
  # Wine ties a session's desktop to the display of its first program.
  set_tests_properties(display_window_test PROPERTIES TIMEOUT 300 LABELS display
                       RESOURCE_LOCK gui-prefix
                       ENVIRONMENT "TAPCAL_WINE_PREFIX=${CMAKE_BINARY_DIR}/gui-prefix")
endif()
