# The source lists of the libraries, in one place for the main build and the
# fuzz project (tests/fuzz), which compiles the same files with clang and
# libFuzzer. SONAVIR_ROOT is the root of the source tree.
file(GLOB SONAVIR_PLATFORM_SOURCES CONFIGURE_DEPENDS ${SONAVIR_ROOT}/platform/*.cpp)
file(GLOB SONAVIR_COMMON_SOURCES CONFIGURE_DEPENDS ${SONAVIR_ROOT}/common/*.cpp)
# The server's library: everything but the program's entry.
file(GLOB SONAVIR_SERVER_SOURCES CONFIGURE_DEPENDS ${SONAVIR_ROOT}/server/*.cpp)
list(REMOVE_ITEM SONAVIR_SERVER_SOURCES ${SONAVIR_ROOT}/server/main.cpp)
# The server's device model: its infrastructure and its features.
file(GLOB SONAVIR_MODEL_SOURCES CONFIGURE_DEPENDS ${SONAVIR_ROOT}/server/model/*.cpp
     ${SONAVIR_ROOT}/server/model/features/*.cpp)

foreach(list SONAVIR_PLATFORM_SOURCES SONAVIR_COMMON_SOURCES SONAVIR_SERVER_SOURCES SONAVIR_MODEL_SOURCES)
  if(NOT ${list})
    message(FATAL_ERROR "${list}: no sources found under ${SONAVIR_ROOT}")
  endif()
endforeach()

# sonavir_pick_sources(out FROM <list> NAMES <file names>): the sources of a
# list with these file names; a name the list does not hold fails the
# configure, so a renamed file cannot drop out of a build unseen.
function(sonavir_pick_sources out)
  cmake_parse_arguments(P "" "" "FROM;NAMES" ${ARGN})
  set(picked)
  foreach(name ${P_NAMES})
    set(found)
    foreach(source ${P_FROM})
      get_filename_component(file ${source} NAME)
      if(file STREQUAL name)
        set(found ${source})
      endif()
    endforeach()
    if(NOT found)
      message(FATAL_ERROR "${name} is not in the source list it is picked from")
    endif()
    list(APPEND picked ${found})
  endforeach()
  set(${out} ${picked} PARENT_SCOPE)
endfunction()
