# JUCE's modules are interface libraries whose sources compile into every
# consumer. Build juce_core once as a static library that the server and the
# tests share.
add_library(sonavir_juce_core STATIC)
target_link_libraries(sonavir_juce_core
  PRIVATE juce::juce_core
  PUBLIC Threads::Threads ${CMAKE_DL_LIBS})
target_compile_definitions(sonavir_juce_core PUBLIC
  JUCE_STANDALONE_APPLICATION=0
  JUCE_USE_CURL=0
  JUCE_WEB_BROWSER=0
  JUCE_DISPLAY_SPLASH_SCREEN=0
  JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
  JUCE_MODULE_AVAILABLE_juce_core=1)
target_compile_definitions(sonavir_juce_core INTERFACE
  $<TARGET_PROPERTY:sonavir_juce_core,COMPILE_DEFINITIONS>)
target_include_directories(sonavir_juce_core INTERFACE
  $<TARGET_PROPERTY:sonavir_juce_core,INCLUDE_DIRECTORIES>)
# JUCE's own sources are not ours to keep warning-free.
target_compile_options(sonavir_juce_core PRIVATE -w)
# Compiled as third-party code: an AddressSanitizer build leaves it
# uninstrumented (see the top CMakeLists).
set_target_properties(sonavir_juce_core PROPERTIES SONAVIR_THIRD_PARTY ON)
