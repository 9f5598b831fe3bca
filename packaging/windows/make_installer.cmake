# Runs makensis for the Windows installer after checking that everything it ships exists.
# cmake -DMAKENSIS= -DNSI= -DVERSION= -DOUTFILE= -DPROGRAM= -DLOADER= -DPROBE= -P make_installer.cmake
if(NOT MAKENSIS)
  message(FATAL_ERROR "makensis is missing: install Debian's nsis package")
endif()
if(NOT PROGRAM OR NOT EXISTS "${PROGRAM}")
  message(FATAL_ERROR "zelkin-laptop.exe is not built in this tree (${PROGRAM}): the installer needs the program")
endif()
if(NOT LOADER OR NOT EXISTS "${LOADER}")
  message(FATAL_ERROR "WebView2Loader.dll was not found (${LOADER}): set ZELKIN_WEBVIEW2_LOADER")
endif()
if(NOT EXISTS "${PROBE}")
  message(FATAL_ERROR "zelkin-probe.exe is not built (${PROBE})")
endif()
get_filename_component(_folder "${OUTFILE}" DIRECTORY)
file(MAKE_DIRECTORY "${_folder}")
execute_process(COMMAND ${MAKENSIS} -V2 -DVERSION=${VERSION} -DOUTFILE=${OUTFILE} -DPROGRAM=${PROGRAM}
                        -DLOADER=${LOADER} -DPROBE=${PROBE} ${NSI}
                RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "makensis failed (${_result})")
endif()
