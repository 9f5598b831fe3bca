# Read by cpack before it makes each package (CPACK_PROJECT_CONFIG_FILE): a package is for users, so
# it refuses a build that carries the local backend's values, and a Debian package whose library
# dependencies cannot be worked out (without dpkg-shlibdeps CPack quietly ships too few of them).
# scripts/release also runs it alone, before building:
#   cmake -D ZELKIN_CPACK_CONFIG=<build>/CPackConfig.cmake -P cpack_checks.cmake
if(ZELKIN_CPACK_CONFIG)
  include("${ZELKIN_CPACK_CONFIG}")
endif()
set(_refusals "")
if(NOT CPACK_ZELKIN_BACKEND_URL MATCHES "^https://")
  list(APPEND _refusals "the backend address \"${CPACK_ZELKIN_BACKEND_URL}\" is not an https address (-DZELKIN_BACKEND_URL=https://…)")
endif()
if(CPACK_ZELKIN_PUBLISHABLE_KEY STREQUAL "" OR CPACK_ZELKIN_PUBLISHABLE_KEY STREQUAL CPACK_ZELKIN_LOCAL_PUBLISHABLE_KEY)
  list(APPEND _refusals "the publishable key is the local backend's (-DZELKIN_PUBLISHABLE_KEY=…)")
endif()
if(NOT CPACK_ZELKIN_ERROR_REPORT_DSN STREQUAL "" AND NOT CPACK_ZELKIN_ERROR_REPORT_DSN MATCHES "^https://")
  list(APPEND _refusals "the error-report address \"${CPACK_ZELKIN_ERROR_REPORT_DSN}\" is not an https address (-DZELKIN_ERROR_REPORT_DSN=https://… or empty)")
endif()
if(CPACK_ZELKIN_DEVTOOLS)
  list(APPEND _refusals "the web view's developer tools are on (-DZELKIN_DEVTOOLS=OFF)")
endif()
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_DEBIAN_PACKAGE_SHLIBDEPS)
  # The same search CPack's Debian generator makes.
  find_program(SHLIBDEPS_EXECUTABLE dpkg-shlibdeps)
  if(NOT SHLIBDEPS_EXECUTABLE)
    list(APPEND _refusals "dpkg-shlibdeps is missing, so the package would not depend on the libraries it needs (apt-get install dpkg-dev)")
  endif()
endif()
if(_refusals)
  list(JOIN _refusals "\n  " _text)
  message(FATAL_ERROR "Not packaging this build:\n  ${_text}")
endif()
