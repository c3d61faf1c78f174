# What `cmake --build --preset <preset> --target package` ships.
# Windows: a ZIP of the helper, the Core beside it, README.md and SHA256SUMS.
# Linux: a Debian package (the programs under /usr/lib/tessarn-helper, the
# systemd unit, the sysctl drop-in), stripped, with the debug information in
# a -dbgsym package of its own.

set(CPACK_PACKAGE_NAME tessarn-helper)
set(CPACK_PACKAGE_VENDOR Tessarn)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tessarn helper service: supervises the Tessarn Core for the desktop client")
set(CPACK_PACKAGE_CONTACT "Tessarn <packages@tessarn.invalid>")
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/packages")

if(WIN32)
  set(_sums "${CMAKE_BINARY_DIR}/SHA256SUMS")
  add_custom_command(
    OUTPUT "${_sums}"
    COMMAND "${CMAKE_COMMAND}" -DOUT=${_sums} "-DFILES=$<TARGET_FILE:TessarnHelper>|$<TARGET_FILE:TessarnCore>"
            -P "${CMAKE_SOURCE_DIR}/cmake/write_sha256sums.cmake"
    DEPENDS TessarnHelper TessarnCore "${CMAKE_SOURCE_DIR}/cmake/write_sha256sums.cmake"
    COMMENT "Listing the SHA-256 of the shipped programs"
    VERBATIM)
  add_custom_target(tessarn_sha256sums ALL DEPENDS "${_sums}")

  install(TARGETS TessarnHelper TessarnCore RUNTIME DESTINATION .)
  install(FILES README.md "${_sums}" DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "TessarnHelper-${PROJECT_VERSION}-windows-x64")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  set(_dir lib/tessarn-helper)
  install(TARGETS TessarnHelper TessarnCore RUNTIME DESTINATION ${_dir})
  # The unit in packaging/ names /opt/tessarn, where the README's hand
  # install puts the programs; the package's are under /usr.
  file(READ "${CMAKE_SOURCE_DIR}/packaging/systemd/tessarn-helper.service" _unit)
  string(REPLACE "/opt/tessarn/" "/usr/${_dir}/" _unit "${_unit}")
  file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/package/tessarn-helper.service" CONTENT "${_unit}" @ONLY)
  install(FILES "${CMAKE_BINARY_DIR}/package/tessarn-helper.service" DESTINATION lib/systemd/system)
  install(FILES packaging/sysctl.d/60-tessarn-helper.conf DESTINATION lib/sysctl.d)

  # Debian's documentation files: the copyright, and the changelog
  # compressed without a name or time stamp so that it is reproducible.
  configure_file(packaging/debian/changelog "${CMAKE_BINARY_DIR}/package/changelog" @ONLY)
  add_custom_command(
    OUTPUT "${CMAKE_BINARY_DIR}/package/changelog.gz"
    COMMAND gzip -9nkf "${CMAKE_BINARY_DIR}/package/changelog"
    DEPENDS "${CMAKE_BINARY_DIR}/package/changelog"
    COMMENT "Compressing the Debian changelog")
  add_custom_target(tessarn_debian_changelog ALL DEPENDS "${CMAKE_BINARY_DIR}/package/changelog.gz")
  install(FILES packaging/debian/copyright "${CMAKE_BINARY_DIR}/package/changelog.gz"
          DESTINATION share/doc/tessarn-helper)

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION admin)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_PACKAGE_DESCRIPTION
      "A privileged helper that runs one verified build of the Tessarn Core for\n"
      "the unprivileged desktop client, through a loopback HTTP API on\n"
      "127.0.0.1:47990. The Core is checked by its SHA-256 before every launch\n"
      "and ends with the helper.")
  string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Stripped programs; their debug information goes to tessarn-helper-dbgsym.
  set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      "${CMAKE_SOURCE_DIR}/packaging/debian/postinst"
      "${CMAKE_SOURCE_DIR}/packaging/debian/prerm"
      "${CMAKE_SOURCE_DIR}/packaging/debian/postrm")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)
