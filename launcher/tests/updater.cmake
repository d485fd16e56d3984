# The installer's tests use the POSIX folder fixture, the loopback server, links and file modes.
if(NOT WIN32)
  vh_add_test(updater_tests SOURCES updater_test.cpp LIBS vh_updater vh_test_support)
endif()
