# The Win32 platform layer and the WinHTTP client, built and run only in the Windows cross build.
if(WIN32)
  # The child of the process tests lies beside the test program, in the launcher's own folder.
  add_executable(platform_windows_child platform_windows_child.cpp)
  target_link_libraries(platform_windows_child PRIVATE shell32)

  # The same child under the names of the programs the launcher starts, for the command runner's run
  # under Wine (scripts/test-windows-runner.py), which puts them beside its copy of varnhold-cmd.exe.
  add_custom_target(windows-stand-ins)
  foreach(program explorer rundll32 Varnhold)
    add_executable(stand_in_${program} EXCLUDE_FROM_ALL platform_windows_child.cpp)
    target_link_libraries(stand_in_${program} PRIVATE shell32)
    set_target_properties(stand_in_${program} PROPERTIES OUTPUT_NAME ${program}
                          RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/stand-ins)
    add_dependencies(windows-stand-ins stand_in_${program})
  endforeach()

  vh_add_test(platform_windows_tests SOURCES platform_windows_test.cpp LIBS vh_platform vh_state vh_resources version)
  add_dependencies(platform_windows_tests platform_windows_child)

  vh_add_test(winhttp_client_tests SOURCES winhttp_client_test.cpp LIBS vh_http vh_platform ws2_32)
endif()
