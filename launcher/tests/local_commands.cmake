# The command runner's own tests: the local commands end to end, through the real binary.
vh_add_test(local_commands_tests SOURCES local_commands_test.cpp LIBS vh_json)
target_compile_definitions(local_commands_tests PRIVATE VARNHOLD_CMD_PATH="$<TARGET_FILE:varnhold-cmd>")
add_dependencies(local_commands_tests varnhold-cmd)
