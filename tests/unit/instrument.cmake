tapcal_test(NAME instrument_link_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/instrument_link_test.cpp
  LIBS tapcal_instrument fake_canopen)
