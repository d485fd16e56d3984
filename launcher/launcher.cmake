# The launcher executable: start-up, the window shell and the page embedded at build time.

# Build-time tool that packs the page's files into a C++ table.
add_executable(vh-embed-page ${PROJECT_SOURCE_DIR}/tools/embed_page.cpp)
target_link_libraries(vh-embed-page PRIVATE PkgConfig::VH_BROTLI_ENC)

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

# vh_launcher(NAME API_BASE): the launcher built against one web service address.
function(vh_launcher name api_base)
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/src/main.cpp)
  target_compile_definitions(${name} PRIVATE "VARNHOLD_API_BASE=\"${api_base}\"")
  target_link_libraries(${name} PRIVATE vh_shell vh_page vh_core Threads::Threads)
endfunction()

vh_launcher(varnhold-launcher "${VARNHOLD_API_BASE}")
# The copy the desktop tests start: its web service is a fixed loopback port they serve on.
vh_launcher(varnhold-launcher-test "http://127.0.0.1:18790")
target_compile_definitions(varnhold-launcher-test PRIVATE VARNHOLD_DESKTOP_TEST)
