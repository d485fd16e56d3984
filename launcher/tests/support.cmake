# Shared helpers of the test programs: the loopback HTTP server.
add_library(vh_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/support/test_server.cpp)
target_include_directories(vh_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vh_test_support PUBLIC Threads::Threads)
