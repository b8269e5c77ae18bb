# The worker-thread seam of the pipeline: workers that set workerReady, wake
# on frameSemaphore and end on stopWorker, with their history observable.
add_library(fake_worker_thread STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_worker_thread.cpp)
target_include_directories(fake_worker_thread PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(fake_worker_thread PUBLIC fake_frame_semaphore)
# The workers read the pass's flags and semaphore from the acquisition module.
target_link_libraries(fake_worker_thread PUBLIC tapcal_acquisition)
