# The tray icon (a StatusNotifierItem with a dbusmenu menu) and the program icon compiled in.
# Included by host/shell's CMakeLists.txt; expects PkgConfig and GTest to be found already.

get_filename_component(_zelkin_root ${CMAKE_CURRENT_LIST_DIR}/../.. ABSOLUTE)
pkg_check_modules(TRAY_DEPS REQUIRED IMPORTED_TARGET gio-2.0 gdk-pixbuf-2.0 gtk+-3.0 dbusmenu-glib-0.4)
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

set(ZELKIN_ICON_DIR ${_zelkin_root}/host/app/icons)
set(ZELKIN_ICON_SIZES 16 22 24 32 48 64 128 256)
set(_icon_files "")
set(_icon_xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/com/vantorel/zelkin/laptop/icons\">\n")
foreach(size IN LISTS ZELKIN_ICON_SIZES)
  string(APPEND _icon_xml "    <file>icon-${size}.png</file>\n")
  list(APPEND _icon_files ${ZELKIN_ICON_DIR}/icon-${size}.png)
endforeach()
string(APPEND _icon_xml "  </gresource>\n</gresources>\n")
set(_icon_gen ${CMAKE_BINARY_DIR}/host/icons)
file(MAKE_DIRECTORY ${_icon_gen})
file(CONFIGURE OUTPUT ${_icon_gen}/icons.gresource.xml CONTENT "${_icon_xml}")

add_custom_command(
  OUTPUT ${_icon_gen}/icons-resources.c
  COMMAND ${GLIB_COMPILE_RESOURCES} --generate-source --c-name zelkin_icons --target=${_icon_gen}/icons-resources.c
          --sourcedir=${ZELKIN_ICON_DIR} ${_icon_gen}/icons.gresource.xml
  DEPENDS ${_icon_gen}/icons.gresource.xml ${_icon_files}
  COMMENT "Compiling the program icon into a resource bundle"
  VERBATIM)

add_library(zelkin_tray STATIC
  ${CMAKE_CURRENT_LIST_DIR}/linux/tray.cpp
  ${_icon_gen}/icons-resources.c)
target_include_directories(zelkin_tray PUBLIC ${_zelkin_root}/host)
target_link_libraries(zelkin_tray PUBLIC PkgConfig::TRAY_DEPS)
set_source_files_properties(${_icon_gen}/icons-resources.c PROPERTIES COMPILE_OPTIONS "-w")

add_executable(zelkin_tray_test ${CMAKE_CURRENT_LIST_DIR}/linux/tray_test.cpp)
target_link_libraries(zelkin_tray_test PRIVATE zelkin_tray GTest::gtest)
# Each test runs in its own process, with its own private session bus.
gtest_discover_tests(zelkin_tray_test PROPERTIES TIMEOUT 60 LABELS host-unit)

# A stand-in desktop tray host for the end-to-end tests.
add_executable(zelkin-tray-watcher ${CMAKE_CURRENT_LIST_DIR}/linux/tray_watcher_tool.cpp)
target_link_libraries(zelkin-tray-watcher PRIVATE PkgConfig::TRAY_DEPS)
