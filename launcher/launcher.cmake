# The launcher executable: start-up, the window shell and the page embedded at build time.

# Build-time tool that packs the page's files into a C++ table.
add_executable(vh-embed-page ${PROJECT_SOURCE_DIR}/tools/embed_page.cpp)
target_link_libraries(vh-embed-page PRIVATE VH::brotli_enc)
# In the Windows build it runs at build time through the emulator (Wine), like the cross-built tests.

# The page is these four files of src/; the sources of its pictures beside them are not shipped.
# Editing one rebuilds the table.
set(vh_page_root ${PROJECT_SOURCE_DIR}/src)
set(vh_page_files assets/logo.png index.html main.js styles.css)
list(TRANSFORM vh_page_files PREPEND ${vh_page_root}/ OUTPUT_VARIABLE vh_page_paths)
set(vh_page_table ${CMAKE_CURRENT_BINARY_DIR}/page_files.cpp)
add_custom_command(
  OUTPUT ${vh_page_table}
  COMMAND vh-embed-page ${vh_page_table} ${vh_page_root} ${vh_page_files}
  DEPENDS vh-embed-page ${vh_page_paths}
  COMMENT "Embedding the page files"
  VERBATIM)
add_library(vh_page STATIC ${vh_page_table})
target_link_libraries(vh_page PUBLIC vh_shell_core)

# vh_launcher(NAME API_BASE [FOLDER]): the launcher built against one web service address. On Windows
# it is a GUI program with the executable's resources, in FOLDER of the build with the WebView2
# loader beside it, the one place it loads the loader from.
function(vh_launcher name api_base folder)
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/src/main.cpp)
  target_compile_definitions(${name} PRIVATE "VARNHOLD_API_BASE=\"${api_base}\"")
  target_link_libraries(${name} PRIVATE vh_shell vh_page vh_core Threads::Threads)
  if(WIN32)
    set_target_properties(${name} PROPERTIES WIN32_EXECUTABLE ON RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${folder})
    target_link_libraries(${name} PRIVATE vh_resources)
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${VARNHOLD_WEBVIEW2_DIR}/x64/WebView2Loader.dll
              $<TARGET_FILE_DIR:${name}>/WebView2Loader.dll
      VERBATIM)
  endif()
endfunction()

vh_launcher(varnhold-launcher "${VARNHOLD_API_BASE}" windows)
# The copy the desktop tests start: its web service is the loopback address in VARNHOLD_TEST_API_BASE,
# which each test run serves on a free port of its own (the address below only without the variable).
vh_launcher(varnhold-launcher-test "http://127.0.0.1:18790" windows-test)
target_compile_definitions(varnhold-launcher-test PRIVATE VARNHOLD_DESKTOP_TEST)
