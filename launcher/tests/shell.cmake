# The shell's display-free parts, shared by both shells; the window itself is tested under Xvfb in
# tests/desktop. The path module's test redirects the XDG folders, so it runs on Linux only.
if(VARNHOLD_BUILD_SHELL)
  find_package(ZLIB REQUIRED)
  set(vh_shell_test_sources shell_bridge_test.cpp shell_config_test.cpp shell_page_test.cpp shell_events_test.cpp
                            shell_main_queue_test.cpp shell_placement_test.cpp)
  if(NOT WIN32)
    list(APPEND vh_shell_test_sources shell_path_test.cpp)
  endif()
  vh_add_test(shell_tests SOURCES ${vh_shell_test_sources} LIBS vh_shell_core vh_page vh_core ZLIB::ZLIB)
  # The icon file is read from the sources; the test decodes its image with zlib.
  target_compile_definitions(shell_tests PRIVATE VH_ICON_FILE="${PROJECT_SOURCE_DIR}/launcher/icons/icon.ico")
endif()
