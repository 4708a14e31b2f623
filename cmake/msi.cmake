# The Windows installer, kestrune-agent-<version>-x64.msi beside
# kestrune-agent.exe: packaging/windows/build-msi runs wixl on
# packaging/windows/kestrune-agent.wxs and msibuild on the result (Debian's
# wixl and msitools, which scripts/setup installs). scripts/test-msi installs,
# upgrades and removes it under Wine.
if(NOT WIN32)
  return()
endif()

find_program(KESTRUNE_WIXL wixl)
find_program(KESTRUNE_MSIBUILD msibuild)
find_program(KESTRUNE_MSIINFO msiinfo)
if(NOT KESTRUNE_WIXL OR NOT KESTRUNE_MSIBUILD OR NOT KESTRUNE_MSIINFO)
  message(WARNING "kestrune-agent MSI: not built, wixl or msitools (msibuild, msiinfo) is missing; "
                 "scripts/setup installs them")
  return()
endif()

# An MSI product version is major.minor.build; the project's has that shape.
set(KESTRUNE_MSI_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH})
set(KESTRUNE_MSI_FILE ${CMAKE_CURRENT_BINARY_DIR}/kestrune-agent-${KESTRUNE_MSI_VERSION}-x64.msi)
set(msi_sources ${PROJECT_SOURCE_DIR}/packaging/windows)

add_custom_command(OUTPUT ${KESTRUNE_MSI_FILE}
  COMMAND ${msi_sources}/build-msi ${KESTRUNE_MSI_VERSION} $<TARGET_FILE:kestrune-agent> ${KESTRUNE_MSI_FILE}
  DEPENDS kestrune-agent ${msi_sources}/build-msi ${msi_sources}/kestrune-agent.wxs
  COMMENT "Building kestrune-agent-${KESTRUNE_MSI_VERSION}-x64.msi"
  VERBATIM)
add_custom_target(kestrune-agent-msi ALL DEPENDS ${KESTRUNE_MSI_FILE})
