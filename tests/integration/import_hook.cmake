# Windows tests that watch the system calls of the code under test through
# the test program's import table.
if(WIN32)
  add_library(import_hook STATIC ${CMAKE_CURRENT_LIST_DIR}/import_hook.cpp)
endif()
