vh_add_test(json_tests SOURCES json_test.cpp LIBS vh_json)
