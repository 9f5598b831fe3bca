# cpack refuses what must not reach users; each row runs the real cpack on this build's
# configuration with some values set as a build would set them, and expects a refusal naming the cause.
#   cmake -DCPACK=… -DCONFIG=…/CPackConfig.cmake -DCHECKS=…/cpack_checks.cmake -DWORK=… -P cpack_checks_test.cmake
set(_release_values
    -D CPACK_ZELKIN_BACKEND_URL=https://project.supabase.co -D CPACK_ZELKIN_PUBLISHABLE_KEY=sb_publishable_release
    -D CPACK_ZELKIN_ERROR_REPORT_DSN= -D CPACK_ZELKIN_DEVTOOLS=OFF)
set(_failures 0)

function(expect_refusal name expected)
  file(REMOVE_RECURSE "${WORK}")
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  file(GLOB packages "${WORK}/*.deb")
  if(result EQUAL 0 OR NOT out MATCHES "Not packaging this build" OR NOT out MATCHES "${expected}" OR packages)
    message(SEND_ERROR "${name}: expected a refusal naming \"${expected}\" and no package; cpack ended with ${result}:\n${out}")
  endif()
endfunction()

# As a developer would: cpack in the build folder with the values it was configured with.
expect_refusal("the local backend's address and key" "backend address \"http://127.0.0.1:54321\".*local backend's"
               ${CPACK} -G DEB -B "${WORK}" --config "${CONFIG}"
               -D CPACK_ZELKIN_BACKEND_URL=http://127.0.0.1:54321
               -D CPACK_ZELKIN_PUBLISHABLE_KEY=sb_publishable_zelkin_local_development)
expect_refusal("the developer tools" "developer tools"
               ${CPACK} -G DEB -B "${WORK}" --config "${CONFIG}" ${_release_values} -D CPACK_ZELKIN_DEVTOOLS=ON)
# A machine without dpkg-shlibdeps: programs are looked for only in a folder that has the other
# tools CPack's Debian generator uses (without the check it makes a package depending on too little).
set(_tools "${WORK}-tools")
file(REMOVE_RECURSE "${_tools}")
file(MAKE_DIRECTORY "${_tools}/usr/bin")
foreach(tool file readelf objcopy strip)
  find_program(_path_${tool} ${tool} REQUIRED)
  file(CREATE_LINK "${_path_${tool}}" "${_tools}/usr/bin/${tool}" SYMBOLIC)
endforeach()
expect_refusal("no dpkg-shlibdeps" "dpkg-shlibdeps is missing"
               ${CPACK} -G DEB -B "${WORK}" --config "${CONFIG}" ${_release_values}
               -D CMAKE_FIND_ROOT_PATH=${_tools} -D CMAKE_FIND_ROOT_PATH_MODE_PROGRAM=ONLY)
file(REMOVE_RECURSE "${_tools}")

# A release build's values pass the checks (without packaging: that needs the built program).
execute_process(COMMAND ${CMAKE_COMMAND} ${_release_values} -D CPACK_GENERATOR=DEB -D CPACK_DEBIAN_PACKAGE_SHLIBDEPS=ON
                        -D CPACK_ZELKIN_LOCAL_PUBLISHABLE_KEY=sb_publishable_zelkin_local_development -P "${CHECKS}"
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT result EQUAL 0)
  message(SEND_ERROR "release values were refused:\n${out}")
endif()
file(REMOVE_RECURSE "${WORK}")
