# kestrune-agent.exe as it ships on Windows: a version resource and an
# application manifest, and no debug information inside. The linked image
# carries MinGW's DWARF and a COFF symbol table, about half its size; they
# move to kestrune-agent.debug beside it, which gdb finds through the
# .gnu_debuglink section the stripped exe keeps. Test executables keep theirs.
if(NOT WIN32)
  return()
endif()

enable_language(RC)

set(resources_dir ${PROJECT_SOURCE_DIR}/src/resources)
set(KESTRUNE_MANIFEST_FILE ${resources_dir}/kestrune-agent.manifest)
set(agent_rc ${CMAKE_BINARY_DIR}/generated/kestrune-agent.rc)
configure_file(${resources_dir}/kestrune-agent.rc.in ${agent_rc} @ONLY)
# windres reads the manifest through the script; the build does not see that.
set_source_files_properties(${agent_rc} PROPERTIES OBJECT_DEPENDS ${KESTRUNE_MANIFEST_FILE})

# A target of its own: the C++ warning options the agent's targets carry mean
# nothing to windres.
add_library(kestrune_agent_resources OBJECT ${agent_rc})
target_link_libraries(kestrune-agent PRIVATE kestrune_agent_resources)

if(NOT CMAKE_OBJCOPY)
  message(FATAL_ERROR "objcopy of the MinGW-w64 binutils not found: kestrune-agent.exe cannot ship stripped")
endif()
set(agent_debug $<TARGET_FILE_DIR:kestrune-agent>/kestrune-agent.debug)
add_custom_command(TARGET kestrune-agent POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:kestrune-agent> ${agent_debug}
  COMMAND ${CMAKE_OBJCOPY} --strip-unneeded --add-gnu-debuglink=${agent_debug} $<TARGET_FILE:kestrune-agent>
  COMMENT "Moving the debug information of kestrune-agent.exe to kestrune-agent.debug"
  VERBATIM)
set_property(TARGET kestrune-agent APPEND PROPERTY ADDITIONAL_CLEAN_FILES ${agent_debug})
