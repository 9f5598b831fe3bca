# Updates on Windows: the portable manifest and signature code with libsodium cross-built for
# mingw (scripts/lib/windows.sh builds it into a cache folder and passes ZELKIN_WINDOWS_SODIUM_DIR).
set(ZELKIN_WINDOWS_SODIUM_DIR "" CACHE PATH "libsodium built for mingw-w64 (include/ and lib/libsodium.a)")
if(NOT EXISTS "${ZELKIN_WINDOWS_SODIUM_DIR}/lib/libsodium.a")
  message(WARNING "ZELKIN_WINDOWS_SODIUM_DIR does not hold libsodium for mingw: the Windows updater is not built "
                  "(scripts/lib/windows.sh's build_windows_libsodium makes it)")
  return()
endif()
add_library(zelkin_sodium_windows STATIC IMPORTED GLOBAL)
set_target_properties(zelkin_sodium_windows PROPERTIES IMPORTED_LOCATION ${ZELKIN_WINDOWS_SODIUM_DIR}/lib/libsodium.a)
target_include_directories(zelkin_sodium_windows INTERFACE ${ZELKIN_WINDOWS_SODIUM_DIR}/include)
# A static libsodium: no dllimport in its header's declarations.
target_compile_definitions(zelkin_sodium_windows INTERFACE SODIUM_STATIC)

set(_zelkin_shell ${CMAKE_CURRENT_LIST_DIR}/..)
add_library(zelkin_update_windows STATIC ${_zelkin_shell}/update.cpp ${_zelkin_shell}/update_manifest.cpp
                                         ${_zelkin_shell}/minisign.cpp ${CMAKE_CURRENT_LIST_DIR}/updater.cpp)
target_include_directories(zelkin_update_windows PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${_zelkin_shell}/..)
target_link_libraries(zelkin_update_windows PUBLIC nlohmann_json zelkin_sodium_windows zelkin_windows_text winhttp
                                                   crypt32 shell32 ole32)
