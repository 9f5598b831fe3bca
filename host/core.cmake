# The host's portable core: the command table, the page's rules, the worker pool, the start-up
# order and the shell's rules. The same sources on Linux and Windows; only the bridge's compressor
# comes from the platform's folder. Included by host/CMakeLists.txt and cmake/windows.cmake.
if(ZELKIN_DEVTOOLS)
  set(ZELKIN_DEVTOOLS_BOOL true)
else()
  set(ZELKIN_DEVTOOLS_BOOL false)
endif()
set(ZELKIN_GENERATED_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/app/config.hpp.in ${ZELKIN_GENERATED_DIR}/app/config.hpp @ONLY)

set(_zelkin_host ${CMAKE_CURRENT_LIST_DIR})
add_library(zelkin_bridge STATIC
  ${_zelkin_host}/bridge/bridge.cpp
  ${_zelkin_host}/app/commands.cpp
  ${_zelkin_host}/app/executor.cpp
  ${_zelkin_host}/app/page_policy.cpp
  ${_zelkin_host}/app/restart.cpp
  ${_zelkin_host}/app/startup.cpp
  ${_zelkin_host}/app/url.cpp
  ${_zelkin_host}/shell/autostart.cpp
  ${_zelkin_host}/shell/links.cpp)
target_include_directories(zelkin_bridge PUBLIC ${_zelkin_host} ${ZELKIN_GENERATED_DIR})
target_link_libraries(zelkin_bridge PUBLIC nlohmann_json::nlohmann_json Threads::Threads)

# Replies travel in the zlib format on Windows (zlib), as flushed raw segments on Linux (zlib); the
# zlib format's libdeflate build stays for the Linux tests and tools.
find_package(ZLIB REQUIRED)
target_sources(zelkin_bridge PRIVATE ${_zelkin_host}/bridge/flushed_deflate.cpp)
target_link_libraries(zelkin_bridge PRIVATE ZLIB::ZLIB)
if(WIN32)
  target_sources(zelkin_bridge PRIVATE ${_zelkin_host}/bridge/windows/zlib_compress.cpp)
else()
  pkg_check_modules(DEFLATE REQUIRED IMPORTED_TARGET libdeflate)
  target_sources(zelkin_bridge PRIVATE ${_zelkin_host}/bridge/linux/zlib_compress.cpp)
  target_link_libraries(zelkin_bridge PRIVATE PkgConfig::DEFLATE)
endif()

# The core's tests, run on every platform (on Windows under Wine). They inflate with zlib.
set(ZELKIN_HOST_CORE_TESTS
  ${_zelkin_host}/bridge/bridge_test.cpp
  ${_zelkin_host}/app/commands_test.cpp
  ${_zelkin_host}/app/executor_test.cpp
  ${_zelkin_host}/app/page_policy_test.cpp
  ${_zelkin_host}/app/restart_test.cpp
  ${_zelkin_host}/app/startup_test.cpp
  ${_zelkin_host}/app/url_test.cpp
  ${_zelkin_host}/shell/links_test.cpp
  ${_zelkin_host}/shell/window_test.cpp)
