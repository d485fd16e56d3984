vh_add_test(backend_tests SOURCES backend_test.cpp LIBS vh_backend vh_core vh_crypto vh_test_support)
target_compile_definitions(backend_tests PRIVATE VH_WEBSERVICE_PATH="${PROJECT_SOURCE_DIR}/tools/webservice.py")
