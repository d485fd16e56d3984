# A test double of WebView2Loader.dll and the check that drives it like a shell, in the Windows cross
# build only. The double is compiled against Microsoft's WebView2.h from the NuGet restore.
if(WIN32)
  # WebView2.h with the one Windows SDK header it needs beside it, as the shell compiles it.
  set(vh_webview2_includes ${VARNHOLD_WEBVIEW2_DIR}/include ${PROJECT_SOURCE_DIR}/launcher/src/shell/win32_sdk)
  if(EXISTS "${VARNHOLD_WEBVIEW2_DIR}/include/WebView2.h")
    # Its own folder, so it is never beside the launcher by accident: the tests copy it there.
    set(vh_webview2_double_dir ${CMAKE_CURRENT_BINARY_DIR}/webview2-double)
    add_library(webview2_double SHARED webview2_double/webview2_double.cpp webview2_double/WebView2Loader.def)
    target_include_directories(webview2_double SYSTEM PRIVATE ${vh_webview2_includes})
    target_link_libraries(webview2_double PRIVATE vh_json ole32 uuid)
    target_link_options(webview2_double PRIVATE -static -static-libgcc -static-libstdc++)
    set_target_properties(webview2_double PROPERTIES OUTPUT_NAME WebView2Loader PREFIX ""
                          RUNTIME_OUTPUT_DIRECTORY ${vh_webview2_double_dir}
                          ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/webview2-double-lib)

    vh_add_test(webview2_double_tests SOURCES webview2_double_test.cpp LIBS vh_json ole32 shlwapi uuid)
    target_include_directories(webview2_double_tests SYSTEM PRIVATE ${vh_webview2_includes})
    add_dependencies(webview2_double_tests webview2_double)
  else()
    message(STATUS "WebView2 SDK not found in ${VARNHOLD_WEBVIEW2_DIR}: the loader double is not built")
  endif()
endif()
