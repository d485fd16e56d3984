# The local commands end to end through the command runner, and the dispatcher linked directly.
if(NOT WIN32)
  vh_add_test(local_commands_tests SOURCES local_commands_test.cpp LIBS vh_core vh_json)
  target_compile_definitions(local_commands_tests PRIVATE VARNHOLD_CMD_PATH="$<TARGET_FILE:varnhold-cmd>")
  add_dependencies(local_commands_tests varnhold-cmd)
endif()
