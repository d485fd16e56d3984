vh_add_test(updater_tests SOURCES updater_test.cpp LIBS vh_updater vh_test_support)
