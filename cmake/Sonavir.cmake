# Helpers shared by the folders' CMakeLists.

# Precompiled headers. Parsing GoogleTest's and JUCE's headers costs more
# than most of our sources themselves, so each set is compiled once per build:
# tests share one precompiled header (two for the GUI tests, with JUCE), and
# the GUI's libraries have their own. Only system headers go in, so a change
# to our own headers rebuilds no more than before.
set(SONAVIR_TEST_HEADERS <gtest/gtest.h> <algorithm> <atomic> <chrono> <condition_variable> <filesystem>
    <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string> <thread> <vector>)
set(SONAVIR_JUCE_GUI_HEADERS <juce_gui_basics/juce_gui_basics.h>)

# sonavir_reuse_test_headers(target kind [libs...]): gives a test program the
# precompiled test headers of its kind, built once by a stub program that
# links the same libraries, so it is compiled with the same flags (a
# precompiled header serves only compilations with matching code generation).
function(sonavir_reuse_test_headers target kind)
  set(host sonavir_${kind}_test_headers)
  if(NOT TARGET ${host})
    set(stub ${CMAKE_BINARY_DIR}/pch/${kind}_main.cpp)
    file(CONFIGURE OUTPUT ${stub} CONTENT "int main() { return 0; }\n")
    add_executable(${host} ${stub})
    target_link_libraries(${host} PRIVATE ${ARGN} sonavir_test_support GTest::gtest)
    set_target_properties(${host} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/pch)
    if(kind STREQUAL "gui")
      target_precompile_headers(${host} PRIVATE ${SONAVIR_JUCE_GUI_HEADERS} ${SONAVIR_TEST_HEADERS})
    else()
      target_precompile_headers(${host} PRIVATE ${SONAVIR_TEST_HEADERS})
    endif()
  endif()
  target_precompile_headers(${target} REUSE_FROM ${host})
endfunction()

# sonavir_add_test(NAME name SOURCES ... LIBS ...): one GoogleTest executable
# whose cases are registered with CTest one by one, so `ctest -j` spreads them.
function(sonavir_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} sonavir_test_support GTest::gtest GTest::gtest_main)
  if(sonavir_client_ui IN_LIST T_LIBS)
    sonavir_reuse_test_headers(${T_NAME} gui sonavir_client_ui sonavir_gui_test_support)
  else()
    sonavir_reuse_test_headers(${T_NAME} plain)
  endif()
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # No test reaches the caller's X display, nor ":0" (where JUCE goes when
  # DISPLAY is unset, and where another test's Xvfb may come and go): tests
  # that show windows start their own Xvfb and point DISPLAY at it.
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "DISPLAY=:65535")
endfunction()
include(GoogleTest)
