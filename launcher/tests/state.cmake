# The tests use a POSIX folder fixture, fork and file modes.
if(NOT WIN32)
  vh_add_test(state_tests SOURCES state_test.cpp LIBS vh_state)
endif()
