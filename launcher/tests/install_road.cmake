# The update road end to end: the command runner against tools/webservice.py.
if(NOT WIN32)
  vh_add_test(install_road_tests SOURCES install_road_test.cpp LIBS vh_crypto vh_json vh_zip vh_test_support)
  target_compile_definitions(install_road_tests PRIVATE VARNHOLD_CMD_PATH="$<TARGET_FILE:varnhold-cmd>")
  add_dependencies(install_road_tests varnhold-cmd)
endif()
