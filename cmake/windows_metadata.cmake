# Windows file properties (a version resource from the project version) and
# the embedded application manifest, for one executable target.
function(tessarn_add_windows_metadata target description)
  if(NOT WIN32)
    return()
  endif()
  set(TARGET_NAME "${target}")
  set(TARGET_FILE_NAME "${target}.exe")
  set(TARGET_DESCRIPTION "${description}")
  set(MANIFEST_PATH "${CMAKE_SOURCE_DIR}/src/resources/application.manifest")
  set(rc "${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc")
  configure_file("${CMAKE_SOURCE_DIR}/src/resources/version.rc.in" "${rc}" @ONLY)
  # An object library of its own: the C++ targets' compile options are not
  # the resource compiler's.
  add_library(${target}_resources OBJECT "${rc}")
  target_link_libraries(${target} PRIVATE ${target}_resources)
  # windres reads the manifest while compiling; a change to it must rebuild.
  set_source_files_properties("${rc}" PROPERTIES OBJECT_DEPENDS "${MANIFEST_PATH}")
endfunction()
