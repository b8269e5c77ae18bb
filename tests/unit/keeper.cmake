# The run keeper's portable core: SHA-256, the files' names, the times and
# the record's JSON.
tapcal_test(NAME keeper_record_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/keeper_record_test.cpp
  LIBS tapcal_keeper_core)
