# Header-only libraries come from Debian's packages. The cross compiler must not
# see the rest of /usr/include, so each library is exposed through a directory
# of its own inside the build tree.
set(KESTRUNE_THIRD_PARTY_INCLUDE ${CMAKE_BINARY_DIR}/third_party/include)
file(MAKE_DIRECTORY ${KESTRUNE_THIRD_PARTY_INCLUDE})
if(NOT EXISTS ${KESTRUNE_THIRD_PARTY_INCLUDE}/nlohmann)
  file(CREATE_LINK /usr/include/nlohmann ${KESTRUNE_THIRD_PARTY_INCLUDE}/nlohmann SYMBOLIC)
endif()
add_library(kestrune_json INTERFACE)
target_include_directories(kestrune_json SYSTEM INTERFACE ${KESTRUNE_THIRD_PARTY_INCLUDE})

find_package(Threads REQUIRED)

if(NOT WIN32)
  find_package(OpenSSL REQUIRED)
  find_package(CURL REQUIRED)
  find_package(Boost 1.74 REQUIRED)
endif()
