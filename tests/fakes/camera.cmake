# The camera's serial channel: a scripted peer that records every byte.
add_library(fake_serial STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_serial.cpp)
target_include_directories(fake_serial PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
