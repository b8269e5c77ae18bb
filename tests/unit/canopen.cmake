# The CANopen library stand-in and the virtual instrument's bridges
# (sim_can_bus, from sim/, native only).

tapcal_test(NAME can_eth_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/can_eth_test.cpp
  LIBS tapcal_canopen_protocol)

tapcal_test(NAME can_bus_test NATIVE_ONLY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/can_bus_test.cpp ${CMAKE_CURRENT_LIST_DIR}/canopen_test_peer.cpp
  LIBS sim_can_bus)

# The library against a scripted bridge: natively over POSIX sockets, and in
# the Windows build the real TarvolenCANopen.dll under Wine.
if(WIN32)
  set(canopen_library TarvolenCANopen ws2_32)
else()
  set(canopen_library tapcal_canopen_native)
endif()
tapcal_test(NAME canopen_client_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/canopen_client_test.cpp ${CMAKE_CURRENT_LIST_DIR}/canopen_test_peer.cpp
  LIBS ${canopen_library} tapcal_canopen_protocol)

tapcal_test(NAME canopen_bus_test NATIVE_ONLY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/canopen_bus_test.cpp
  LIBS tapcal_canopen_native sim_can_bus)
