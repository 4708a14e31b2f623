# The systemd unit and the Linux packages.
#
# packaging/KestruneAgent.service.in is the only text of the unit. It becomes
# service/systemd_unit.h in the build tree, which `kestrune-agent install`
# fills in for a build from source; with KESTRUNE_PACKAGE it is also the unit
# the Debian and RPM packages ship (scripts/package builds them).

set(KESTRUNE_UNIT_TEMPLATE_FILE ${PROJECT_SOURCE_DIR}/packaging/KestruneAgent.service.in)
file(READ ${KESTRUNE_UNIT_TEMPLATE_FILE} KESTRUNE_UNIT_TEMPLATE)
if(KESTRUNE_UNIT_TEMPLATE MATCHES "\\)unit\"")
  message(FATAL_ERROR "${KESTRUNE_UNIT_TEMPLATE_FILE} contains the header's raw-string delimiter")
endif()
configure_file(${PROJECT_SOURCE_DIR}/packaging/systemd_unit.h.in
               ${CMAKE_BINARY_DIR}/generated/service/systemd_unit.h @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KESTRUNE_UNIT_TEMPLATE_FILE})
target_include_directories(kestrune_service PRIVATE ${CMAKE_BINARY_DIR}/generated)

option(KESTRUNE_PACKAGE "Install rules and CPack settings for the Debian and RPM packages" OFF)
if(NOT KESTRUNE_PACKAGE OR WIN32)
  return()
endif()

set(KESTRUNE_PACKAGE_MAINTAINER "Kestrune maintainers <maintainers@kestrune.example>"
    CACHE STRING "Maintainer field of the packages")
set(package_name kestrune-agent)
set(packaging ${PROJECT_SOURCE_DIR}/packaging)
set(staged ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${staged})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${packaging}/kestrune-agent.8 ${packaging}/copyright ${packaging}/lintian-overrides)

# The unit as the packages install it: the binary in /usr/sbin, the settings
# in the environment file the packages ship. `install` quotes its ExecStart
# word the same way.
set(EXEC_START "\"/usr/sbin/kestrune-agent\"")
set(ENVIRONMENT_FILE /etc/kestrune-agent/KestruneAgent.env)
configure_file(${KESTRUNE_UNIT_TEMPLATE_FILE} ${staged}/KestruneAgent.service @ONLY)

# Debian wants its documentation compressed with no time stamp inside.
# SOURCE_DATE_EPOCH (scripts/package sets it from the last commit) keeps the
# changelog's date, and so the package, reproducible.
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${staged}/changelog
     "${package_name} (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
     "  * Kestrune agent ${PROJECT_VERSION}.\n\n"
     " -- ${KESTRUNE_PACKAGE_MAINTAINER}  ${changelog_date}\n")
foreach(file ${staged}/changelog ${packaging}/kestrune-agent.8)
  get_filename_component(name ${file} NAME)
  execute_process(COMMAND gzip -9nc ${file} OUTPUT_FILE ${staged}/${name}.gz COMMAND_ERROR_IS_FATAL ANY)
endforeach()

# Three components: what every package holds, and what only the Debian or
# only the RPM package holds (packaging/cpack-per-generator.cmake picks).
# Each family keeps its packages' units in its own place: /lib on Debian,
# /usr/lib on RPM systems.
install(TARGETS kestrune-agent RUNTIME DESTINATION usr/sbin COMPONENT agent)
install(DIRECTORY ${packaging}/etc/kestrune-agent DESTINATION etc COMPONENT agent
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${packaging}/copyright DESTINATION usr/share/doc/${package_name} COMPONENT agent)
install(FILES ${staged}/kestrune-agent.8.gz DESTINATION usr/share/man/man8 COMPONENT agent)

install(FILES ${staged}/KestruneAgent.service DESTINATION lib/systemd/system COMPONENT deb)
install(FILES ${staged}/changelog.gz DESTINATION usr/share/doc/${package_name} COMPONENT deb)
install(FILES ${packaging}/lintian-overrides DESTINATION usr/share/lintian/overrides
        RENAME ${package_name} COMPONENT deb)

install(FILES ${staged}/KestruneAgent.service DESTINATION usr/lib/systemd/system COMPONENT rpm)

set(CPACK_PACKAGE_NAME ${package_name})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Kestrune")
set(CPACK_PACKAGE_CONTACT "${KESTRUNE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "check agent reporting to a Kestrune backend")
set(CPACK_PACKAGE_DESCRIPTION
    "The Kestrune agent keeps one authenticated WebSocket session to a central
backend, runs the checks the backend assigns (HTTP, TCP, ICMP echo, SNMPv2c
GET), each on its own interval, and reports every result at once. It sweeps
the local IPv4 network and sends an inventory of the machine.

It runs as the systemd service KestruneAgent; set AGENT_TOKEN in
/etc/kestrune-agent/KestruneAgent.env to let it start.")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_PACKAGE_RELOCATABLE OFF)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PROJECT_CONFIG_FILE ${packaging}/cpack-per-generator.cmake)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Linked libraries come from dpkg-shlibdeps. libcurl is opened at run time
# (HTTP checks), where dpkg-shlibdeps cannot see it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${packaging}/deb/conffiles ${packaging}/deb/postinst ${packaging}/deb/prerm ${packaging}/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_LICENSE "Proprietary")
set(CPACK_RPM_PACKAGE_GROUP "System Environment/Daemons")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_PACKAGE_REQUIRES "libcurl.so.4()(64bit)")
set(CPACK_RPM_POST_INSTALL_SCRIPT_FILE ${packaging}/rpm/post)
set(CPACK_RPM_PRE_UNINSTALL_SCRIPT_FILE ${packaging}/rpm/preun)
set(CPACK_RPM_POST_UNINSTALL_SCRIPT_FILE ${packaging}/rpm/postun)
# The binary's build-id links would clash between any two packages built
# from the same sources.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define _build_id_links none")
set(CPACK_RPM_USER_FILELIST "%config(noreplace) /etc/kestrune-agent/KestruneAgent.env")
# Folders the system's own packages own.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/sbin /usr/lib/systemd /usr/lib/systemd/system /usr/share/man /usr/share/man/man8)

include(CPack)
