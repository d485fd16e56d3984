# The shell's display-free parts; the window itself is tested under Xvfb in tests/desktop.
if(VARNHOLD_BUILD_SHELL)
  find_package(ZLIB REQUIRED)
  vh_add_test(shell_tests
    SOURCES shell_config_test.cpp shell_page_test.cpp shell_events_test.cpp shell_path_test.cpp
    LIBS vh_shell_core vh_page ZLIB::ZLIB)
  # The icon file is read from the sources; the test decodes its image with zlib.
  target_compile_definitions(shell_tests PRIVATE VH_ICON_FILE="${PROJECT_SOURCE_DIR}/launcher/icons/icon.ico")
endif()
