# The shell's display-free parts; the window itself is tested under Xvfb in tests/desktop.
if(VARNHOLD_BUILD_SHELL)
  vh_add_test(shell_tests
    SOURCES shell_bridge_test.cpp shell_config_test.cpp shell_page_test.cpp shell_events_test.cpp shell_path_test.cpp
    LIBS vh_shell_core vh_page)
endif()
