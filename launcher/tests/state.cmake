vh_add_test(state_tests SOURCES state_test.cpp LIBS vh_state)
