vh_add_test(backend_tests SOURCES backend_test.cpp LIBS vh_backend vh_crypto vh_test_support)
