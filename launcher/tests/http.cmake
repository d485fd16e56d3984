# The curl client is the Linux stand-in; winhttp_client_tests covers the Windows one.
if(NOT WIN32)
  vh_add_test(http_tests SOURCES http_test.cpp LIBS vh_http vh_test_support)
endif()
