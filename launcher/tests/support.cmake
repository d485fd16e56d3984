# Shared helpers of the test programs: the loopback HTTP server, and the path of the local web service.
# The server speaks POSIX sockets and the helpers spawn with posix_spawn: Linux builds only.
if(NOT WIN32)
  add_library(vh_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/support/test_server.cpp)
  target_include_directories(vh_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(vh_test_support PUBLIC Threads::Threads)
  target_compile_definitions(vh_test_support PUBLIC VH_WEBSERVICE_PATH="${PROJECT_SOURCE_DIR}/tools/webservice.py")
endif()
