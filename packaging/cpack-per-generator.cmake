# Read by cpack once per generator: each package takes the shared component
# and its own (the Debian or the RPM layout of the unit).
list(GET CPACK_INSTALL_CMAKE_PROJECTS 0 kestrune_build_dir)
list(GET CPACK_INSTALL_CMAKE_PROJECTS 1 kestrune_project)
if(CPACK_GENERATOR STREQUAL "DEB")
  set(kestrune_own deb)
elseif(CPACK_GENERATOR STREQUAL "RPM")
  set(kestrune_own rpm)
else()
  message(FATAL_ERROR "no package layout for the ${CPACK_GENERATOR} generator")
endif()
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${kestrune_build_dir};${kestrune_project};agent;/;${kestrune_build_dir};${kestrune_project};${kestrune_own};/")
