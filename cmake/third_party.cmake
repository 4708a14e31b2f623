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

# Asio (from Boost's headers) carries the check engine on both targets; the
# cross compiler sees Boost alone, through a directory of its own.
if(WIN32)
  set(KESTRUNE_BOOST_INCLUDE ${CMAKE_BINARY_DIR}/third_party/boost)
  file(MAKE_DIRECTORY ${KESTRUNE_BOOST_INCLUDE})
  if(NOT EXISTS ${KESTRUNE_BOOST_INCLUDE}/boost)
    file(CREATE_LINK /usr/include/boost ${KESTRUNE_BOOST_INCLUDE}/boost SYMBOLIC)
  endif()
endif()

find_package(Threads REQUIRED)

if(NOT WIN32)
  find_package(OpenSSL REQUIRED)
  find_package(CURL REQUIRED)
  find_package(Boost 1.74 REQUIRED)
endif()
