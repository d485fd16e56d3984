vh_add_test(http_tests SOURCES http_test.cpp LIBS vh_http vh_test_support)
