# corvinel_add_plugin(NAME SOURCES file...)
#
# Builds a translator plug-in: NAME_core, an object library that white-box
# tests and the fuzz target link directly, and NAME, the MODULE library the
# registry loads (bin/translators/NAME.so), which exports only the two entry
# points.
function(corvinel_add_plugin name)
  cmake_parse_arguments(PLUGIN "" "" "SOURCES" ${ARGN})
  add_library(${name}_core OBJECT ${PLUGIN_SOURCES})
  target_link_libraries(${name}_core PUBLIC corvinel_frame)
  target_include_directories(${name}_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  set_target_properties(${name}_core PROPERTIES POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

  add_library(${name} MODULE $<TARGET_OBJECTS:${name}_core>)
  target_link_libraries(${name} PRIVATE corvinel)
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${CORVINEL_PLUGIN_DIR})
  target_link_options(${name} PRIVATE -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/plugin.map)
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/plugin.map)
  if(NOT CORVINEL_SANITIZE AND NOT CORVINEL_FUZZ AND NOT CORVINEL_TSAN)
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  set_property(GLOBAL APPEND PROPERTY CORVINEL_PLUGINS ${name})
endfunction()
