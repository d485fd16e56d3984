vh_add_test(zip_tests SOURCES zip_test.cpp LIBS vh_zip)
