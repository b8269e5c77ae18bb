# The registry and Winsock calls of instrument discovery, scripted.
add_library(fake_discovery_host STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_discovery_host.cpp)
target_include_directories(fake_discovery_host PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
