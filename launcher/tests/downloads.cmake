vh_add_test(downloads_tests SOURCES downloads_test.cpp LIBS vh_core vh_test_support)
