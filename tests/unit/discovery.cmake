tapcal_test(NAME cal_file_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cal_file_test.cpp
  LIBS tapcal_run)

tapcal_test(NAME instrument_discovery_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/instrument_discovery_test.cpp
  LIBS tapcal_run tapcal_instrument fake_canopen fake_discovery_host)
