# Its fixture points the XDG folders elsewhere and talks to the POSIX loopback server.
if(NOT WIN32)
  vh_add_test(backend_tests SOURCES backend_test.cpp LIBS vh_backend vh_crypto vh_test_support)
endif()
