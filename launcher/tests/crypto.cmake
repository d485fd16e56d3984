vh_add_test(crypto_tests SOURCES crypto_test.cpp LIBS vh_crypto)
