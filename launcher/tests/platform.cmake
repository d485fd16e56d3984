vh_add_test(platform_tests SOURCES platform_test.cpp LIBS vh_platform)
