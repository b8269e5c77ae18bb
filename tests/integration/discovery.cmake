# Discovery with the real registry, Winsock and files of the Wine prefix.
# Tests that write the registry run one at a time.
tapcal_test(NAME instrument_discovery_win_test WINDOWS_ONLY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/instrument_discovery_win_test.cpp
  LIBS tapcal_run tapcal_run_identity tapcal_run_win32 tapcal_instrument fake_canopen ws2_32 advapi32
  RESOURCE_LOCK registry)
