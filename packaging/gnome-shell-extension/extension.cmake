# The GNOME Shell extension in both of the shell's formats, made from one body: into the build's
# share folder (the program looks for it beside its bin folder) and into both install kinds, from
# which the program copies the format of the running shell into the user's extensions folder.
set(_zelkin_extension_source ${CMAKE_CURRENT_LIST_DIR})
set(_zelkin_extension_build ${CMAKE_BINARY_DIR}/share/zelkin-laptop/gnome-shell-extension)
file(READ ${_zelkin_extension_source}/service.js _zelkin_extension_body)
foreach(_format legacy module)
  file(READ ${_zelkin_extension_source}/header-${_format}.js _zelkin_extension_header)
  file(WRITE ${_zelkin_extension_build}/${_format}/extension.js "${_zelkin_extension_header}${_zelkin_extension_body}")
  configure_file(${_zelkin_extension_source}/metadata-${_format}.json ${_zelkin_extension_build}/${_format}/metadata.json
                 COPYONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_zelkin_extension_source}/header-${_format}.js)
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_zelkin_extension_source}/service.js)
include(GNUInstallDirs)
install(DIRECTORY ${_zelkin_extension_build} DESTINATION ${CMAKE_INSTALL_DATADIR}/zelkin-laptop COMPONENT program)
