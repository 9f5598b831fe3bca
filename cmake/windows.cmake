# The Windows build: only what runs on Windows today (the probe, zelkin-probe.exe and the shell's
# platform facilities) with their tests, which ctest runs under Wine. The page and the web view
# window come later; the backend and its tools are Linux-only.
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

# zelkin_version_resource(): every shipped executable carries the product's version.
include(packaging/windows/version.cmake)

add_subdirectory(host/probe)
add_subdirectory(host/shell/windows)
# After every executable: the installer ships them and gives them their version resources.
add_subdirectory(packaging/windows)
