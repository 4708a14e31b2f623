# The Windows installer, kestrune-agent-<version>-x64.msi beside
# kestrune-agent.exe, with its register action (a DLL the package carries,
# packaging/windows/register_service_action.cpp): packaging/windows/build-msi
# runs wixl on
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

# Loaded by msiexec's custom action server: self-contained like the agent.
add_library(kestrune-register-action SHARED ${msi_sources}/register_service_action.cpp)
set_target_properties(kestrune-register-action PROPERTIES PREFIX "" UNITY_BUILD OFF)
target_link_libraries(kestrune-register-action PRIVATE msi)
target_link_options(kestrune-register-action PRIVATE -static -static-libgcc -static-libstdc++)
kestrune_warnings(kestrune-register-action)

add_custom_command(OUTPUT ${KESTRUNE_MSI_FILE}
  COMMAND ${msi_sources}/build-msi ${KESTRUNE_MSI_VERSION} $<TARGET_FILE:kestrune-agent> ${KESTRUNE_MSI_FILE}
          $<TARGET_FILE:kestrune-register-action>
  DEPENDS kestrune-agent kestrune-register-action ${msi_sources}/build-msi ${msi_sources}/kestrune-agent.wxs
  COMMENT "Building kestrune-agent-${KESTRUNE_MSI_VERSION}-x64.msi"
  VERBATIM)
add_custom_target(kestrune-agent-msi ALL DEPENDS ${KESTRUNE_MSI_FILE})
