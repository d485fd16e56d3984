# The commands' tests use the POSIX folder fixture and the loopback server.
if(NOT WIN32)
  vh_add_test(downloads_tests SOURCES downloads_test.cpp LIBS vh_core vh_test_support)
endif()
