# The GTK 3 + WebKitGTK 4.1 shell, the launcher executable and its installation.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
find_program(BROTLI_TOOL brotli REQUIRED)

# The page, Brotli-compressed at build time; the bridge script and the icons as they are.
set(TOLVANE_EMBED_DIR ${CMAKE_BINARY_DIR}/embedded)
set(TOLVANE_EMBED_MANIFEST ${TOLVANE_EMBED_DIR}/manifest.txt)
set(TOLVANE_EMBED_SOURCE ${TOLVANE_EMBED_DIR}/embedded_files.cpp)
set(manifest "")
set(embed_inputs "")
foreach(page_file index.html app.js app.css logo.svg)
  get_filename_component(extension ${page_file} LAST_EXT)
  if(extension STREQUAL ".html")
    set(mime "text/html")
  elseif(extension STREQUAL ".js")
    set(mime "text/javascript")
  elseif(extension STREQUAL ".css")
    set(mime "text/css")
  else()
    set(mime "image/svg+xml")
  endif()
  set(source ${CMAKE_SOURCE_DIR}/ui/${page_file})
  set(compressed ${TOLVANE_EMBED_DIR}/${page_file}.br)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TOLVANE_EMBED_DIR}
    COMMAND ${BROTLI_TOOL} --quality=11 --force --output=${compressed} ${source}
    DEPENDS ${source}
    COMMENT "Compressing ui/${page_file}")
  string(APPEND manifest "page|/${page_file}|${mime}|${compressed}|${source}\n")
  list(APPEND embed_inputs ${compressed} ${source})
endforeach()
set(bridge_script ${CMAKE_SOURCE_DIR}/src/shell/gtk/bridge.js)
string(APPEND manifest "bridge|bridge.js|text/javascript|${bridge_script}|${bridge_script}\n")
list(APPEND embed_inputs ${bridge_script})
foreach(text_file play_error.html software_painting.js)
  set(text_source ${CMAKE_SOURCE_DIR}/src/shell/gtk/${text_file})
  string(APPEND manifest "text|${text_file}|text/plain|${text_source}|${text_source}\n")
  list(APPEND embed_inputs ${text_source})
endforeach()
foreach(icon 32x32.png 128x128.png 128x128@2x.png)
  set(icon_file ${CMAKE_SOURCE_DIR}/icons/${icon})
  string(APPEND manifest "icon|${icon}|image/png|${icon_file}|${icon_file}\n")
  list(APPEND embed_inputs ${icon_file})
endforeach()
file(MAKE_DIRECTORY ${TOLVANE_EMBED_DIR})
file(CONFIGURE OUTPUT ${TOLVANE_EMBED_MANIFEST} CONTENT "${manifest}")
add_custom_command(OUTPUT ${TOLVANE_EMBED_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${TOLVANE_EMBED_MANIFEST} -DOUTPUT=${TOLVANE_EMBED_SOURCE}
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
  DEPENDS ${embed_inputs} ${TOLVANE_EMBED_MANIFEST} ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
  COMMENT "Embedding the page, the shell's scripts and pages, and the icons")

file(GLOB TOLVANE_SHELL_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/shell/gtk/*.cpp
  ${CMAKE_SOURCE_DIR}/src/lib/*.cpp)
add_library(tolvane_shell STATIC ${TOLVANE_SHELL_SOURCES} ${TOLVANE_EMBED_SOURCE})
target_link_libraries(tolvane_shell PUBLIC tolvane_core PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::BROTLIDEC)
tolvane_precompile_json(tolvane_shell)

add_executable(tolvane-launcher ${CMAKE_SOURCE_DIR}/src/main.cpp)
target_link_libraries(tolvane-launcher PRIVATE tolvane_shell)
set_target_properties(tolvane-launcher PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

install(TARGETS tolvane-launcher RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/fixtures/ DESTINATION ${CMAKE_INSTALL_DATADIR}/tolvane-launcher/fixtures
  PATTERN ".gitattributes" EXCLUDE)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/com.tolvane.launcher.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/icons/32x32.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps
  RENAME com.tolvane.launcher.png)
install(FILES ${CMAKE_SOURCE_DIR}/icons/128x128.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/128x128/apps
  RENAME com.tolvane.launcher.png)
install(FILES ${CMAKE_SOURCE_DIR}/icons/128x128@2x.png
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps RENAME com.tolvane.launcher.png)
install(FILES ${CMAKE_SOURCE_DIR}/icons/icon.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
  RENAME com.tolvane.launcher.svg)
