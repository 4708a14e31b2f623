# The Event Log's message table in kestrune-agent.exe. The agent's event
# source names the executable itself as its EventMessageFile, so Event Viewer
# reads each event's text ("%1": the log line) from this resource; without it
# every event shows only "the description cannot be found".
if(NOT WIN32)
  return()
endif()

enable_language(RC)
find_program(KESTRUNE_WINDMC x86_64-w64-mingw32-windmc REQUIRED)

set(event_messages_mc ${PROJECT_SOURCE_DIR}/src/service/agent_messages.mc)
set(event_messages_dir ${CMAKE_BINARY_DIR}/generated/event_messages)
# -b names the binary after the .mc file, so it cannot meet another
# message table's MSG00409.bin in the same folder.
add_custom_command(
  OUTPUT ${event_messages_dir}/agent_messages.rc
         ${event_messages_dir}/agent_messages.h
         ${event_messages_dir}/agent_messages_MSG00409.bin
  COMMAND ${CMAKE_COMMAND} -E make_directory ${event_messages_dir}
  COMMAND ${KESTRUNE_WINDMC} -b -r ${event_messages_dir} -h ${event_messages_dir} ${event_messages_mc}
  DEPENDS ${event_messages_mc}
  COMMENT "Compiling the Event Log message table"
  VERBATIM)
# The script names the binary by a path relative to itself, which windres
# resolves from its own folder; the build does not see that read.
set_source_files_properties(${event_messages_dir}/agent_messages.rc PROPERTIES
  OBJECT_DEPENDS ${event_messages_dir}/agent_messages_MSG00409.bin)

# A target of its own: the C++ warning options of the agent's targets mean
# nothing to windres.
add_library(kestrune_event_messages OBJECT ${event_messages_dir}/agent_messages.rc)
target_link_libraries(kestrune-agent PRIVATE kestrune_event_messages)
