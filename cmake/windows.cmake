# The Windows build: the probe, zelkin-probe.exe, the host's portable core with its Win32 glue, the
# shell's platform facilities, the page's files compiled in, the web view and the program
# zelkin-laptop.exe, with their tests, which ctest runs under Wine. The backend and its tools are
# Linux-only.
find_package(Threads REQUIRED)
enable_testing()
include(GoogleTest)
add_compile_options(-Wall -Wextra)
# Unicode Win32 calls everywhere; Windows 10 as the oldest system (DPI awareness, PrintWindow's
# full-content flag, DXGI desktop duplication).
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 WINVER=0x0A00)

# nlohmann/json is header-only: Debian's copy serves as is. It sits in /usr/include, which must not
# become an include folder of the cross compiler, so only its own folder is linked in.
set(_zelkin_json_include ${CMAKE_BINARY_DIR}/third_party/include)
find_path(ZELKIN_NLOHMANN_JSON_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
file(MAKE_DIRECTORY ${_zelkin_json_include})
file(CREATE_LINK ${ZELKIN_NLOHMANN_JSON_DIR}/nlohmann ${_zelkin_json_include}/nlohmann SYMBOLIC)
add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${_zelkin_json_include})
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)
set(nlohmann_json_FOUND TRUE)

# GoogleTest from Debian's sources (libgtest-dev), built with the cross compiler.
if(EXISTS /usr/src/googletest/CMakeLists.txt)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/third_party/googletest EXCLUDE_FROM_ALL)
endif()

# The WebView2 SDK: the build/native folder of the NuGet package Microsoft.Web.WebView2, fetched by
# scripts/lib/windows.sh (fetch_webview2_sdk). Its headers are used as they are (with a small
# shim for mingw, host/shell/windows/webview2_shim); its loader DLL is copied beside the programs
# and loaded at run time, as its import and static libraries are made for another compiler.
set(ZELKIN_WEBVIEW2_SDK "" CACHE PATH
    "The WebView2 SDK's build/native folder; empty leaves out the program with the web view")
if(ZELKIN_WEBVIEW2_SDK)
  if(NOT EXISTS ${ZELKIN_WEBVIEW2_SDK}/include/WebView2.h OR NOT EXISTS ${ZELKIN_WEBVIEW2_SDK}/x64/WebView2Loader.dll)
    message(FATAL_ERROR "ZELKIN_WEBVIEW2_SDK=${ZELKIN_WEBVIEW2_SDK} has no include/WebView2.h or x64/WebView2Loader.dll")
  endif()
  add_library(webview2_sdk INTERFACE)
  target_include_directories(webview2_sdk SYSTEM INTERFACE ${ZELKIN_WEBVIEW2_SDK}/include
                                                           ${CMAKE_SOURCE_DIR}/host/shell/windows/webview2_shim)
  # zelkin_webview2_loader: WebView2Loader.dll in bin/, beside every executable that loads it.
  add_custom_command(
    OUTPUT ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/WebView2Loader.dll
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${ZELKIN_WEBVIEW2_SDK}/x64/WebView2Loader.dll
            ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/WebView2Loader.dll
    DEPENDS ${ZELKIN_WEBVIEW2_SDK}/x64/WebView2Loader.dll
    COMMENT "Copying WebView2Loader.dll beside the programs"
    VERBATIM)
  add_custom_target(zelkin_webview2_loader ALL DEPENDS ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/WebView2Loader.dll)
else()
  message(STATUS "No WebView2 SDK (ZELKIN_WEBVIEW2_SDK is empty): zelkin-laptop.exe is not built")
endif()

# The page, bundled as on Linux, compiled into the program as a table of files (zelkin_page_files).
include(${CMAKE_SOURCE_DIR}/page/bundle.cmake)
set(_zelkin_page_out ${CMAKE_BINARY_DIR}/page)
set(_zelkin_ocr_out ${CMAKE_BINARY_DIR}/page-ocr)
zelkin_bundle_page(${_zelkin_page_out} windows "${ZELKIN_BACKEND_URL}" "${ZELKIN_PUBLISHABLE_KEY}"
                   "${ZELKIN_ERROR_REPORT_DSN}")
zelkin_copy_ocr_files(${_zelkin_ocr_out})
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/page-table/page_files_table.cpp
  COMMAND ${NODE_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/page-table.mjs
          --out ${CMAKE_BINARY_DIR}/page-table/page_files_table.cpp ${_zelkin_page_out}/files ${_zelkin_ocr_out}/files
  DEPENDS ${_zelkin_page_out}/page.gresource.xml ${_zelkin_ocr_out}/ocr.gresource.xml
          ${CMAKE_SOURCE_DIR}/scripts/page-table.mjs
  COMMENT "Listing the page's files for the Windows program"
  VERBATIM)
add_library(zelkin_page_files STATIC host/shell/windows/page_files.cpp
                                     ${CMAKE_BINARY_DIR}/page-table/page_files_table.cpp)
target_include_directories(zelkin_page_files PUBLIC ${CMAKE_SOURCE_DIR}/host/shell/windows ${CMAKE_SOURCE_DIR}/host)

# zelkin_version_resource(): every shipped executable carries the product's version.
include(packaging/windows/version.cmake)
# The application manifest every Windows executable carries (per-monitor DPI awareness v2, Windows
# 10 as the system it is written for, Common Controls 6). Without it the system treats a program as
# DPI unaware on scaled displays: screen pictures then cover only part of each monitor and window
# sizes are stretched copies.
set(ZELKIN_WINDOWS_MANIFEST ${CMAKE_SOURCE_DIR}/host/shell/windows/zelkin.manifest)
set(ZELKIN_WINDOWS_MANIFEST_RC ${CMAKE_BINARY_DIR}/zelkin_manifest.rc)
# Resource 1 of type 24: the manifest the loader reads when it starts the process.
file(CONFIGURE OUTPUT ${ZELKIN_WINDOWS_MANIFEST_RC} CONTENT "1 24 \"${ZELKIN_WINDOWS_MANIFEST}\"\n")
function(zelkin_windows_manifest target)
  target_sources(${target} PRIVATE ${ZELKIN_WINDOWS_MANIFEST_RC})
  set_property(SOURCE ${ZELKIN_WINDOWS_MANIFEST_RC} TARGET_DIRECTORY ${target} APPEND PROPERTY OBJECT_DEPENDS
               ${ZELKIN_WINDOWS_MANIFEST})
endfunction()

add_subdirectory(host/probe)

# The host's portable core (zelkin_bridge: the command table, the page's rules, the worker pool,
# the start-up order, the shell's rules), the same as on Linux. Its replies are deflated by
# Debian's zlib for mingw (libz-mingw-w64-dev), linked in statically.
set(ZLIB_USE_STATIC_LIBS ON)
include(host/core.cmake)
# The start-up's Win32 glue: the hop of replies to the UI thread.
add_library(zelkin_app_windows STATIC host/app/windows/message_window_hop.cpp)
target_link_libraries(zelkin_app_windows PUBLIC zelkin_bridge user32)

if(TARGET GTest::gtest_main)
  add_executable(host_core_tests ${ZELKIN_HOST_CORE_TESTS})
  target_link_libraries(host_core_tests PRIVATE zelkin_bridge ZLIB::ZLIB GTest::gtest_main)
  zelkin_windows_manifest(host_core_tests)
  add_test(NAME host_core_tests COMMAND host_core_tests)
  set_tests_properties(host_core_tests PROPERTIES TIMEOUT 300 LABELS host-unit)

  add_executable(host_app_windows_tests host/app/windows/message_window_hop_test.cpp)
  target_link_libraries(host_app_windows_tests PRIVATE zelkin_app_windows GTest::gtest_main)
  zelkin_windows_manifest(host_app_windows_tests)
  add_test(NAME host_app_windows_tests COMMAND host_app_windows_tests)
  set_tests_properties(host_app_windows_tests PROPERTIES TIMEOUT 300 LABELS host-unit)
endif()

add_subdirectory(host/shell/windows)
add_subdirectory(host/app/windows)
# After every executable: the installer ships them and gives them their version resources.
add_subdirectory(packaging/windows)
