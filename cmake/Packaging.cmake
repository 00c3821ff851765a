# The Debian package: `cpack -G DEB` in a Release build makes velmora_<version>_amd64.deb with
# the program, its desktop entry and icons, the copyright file (Velmora and its bundled fonts'
# licences), the changelog and the manual page. The dependencies are read from the program's binary by
# dpkg-shlibdeps. scripts/build-deb.sh builds the package and checks it with lintian.

include(GNUInstallDirs)

set(VELMORA_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/velmora)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/deb/copyright DESTINATION ${VELMORA_DOC_DIR})

# Debian keeps a package's changelog gzipped at the highest level, without a time stamp.
find_program(VELMORA_GZIP gzip)
if(VELMORA_GZIP)
  set(_changelog_gz ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
  add_custom_command(OUTPUT ${_changelog_gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
    COMMAND ${VELMORA_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/packaging/deb/changelog > ${_changelog_gz}
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/deb/changelog
    VERBATIM)
  # The manual page, from packaging/velmora.1.
  set(_manual_gz ${PROJECT_BINARY_DIR}/packaging/velmora.1.gz)
  add_custom_command(OUTPUT ${_manual_gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
    COMMAND ${VELMORA_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/packaging/velmora.1 > ${_manual_gz}
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/velmora.1
    VERBATIM)
  add_custom_target(velmora_changelog ALL DEPENDS ${_changelog_gz} ${_manual_gz})
  add_dependencies(velmora velmora_changelog)
  install(FILES ${_changelog_gz} DESTINATION ${VELMORA_DOC_DIR})
  install(FILES ${_manual_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VENDOR "Velmora developers")
set(CPACK_PACKAGE_CONTACT "Velmora developers <velmora@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "download manager for the video courses of a course site")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_GENERATOR DEB)

set(CPACK_DEBIAN_PACKAGE_NAME velmora)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Besides the libraries dpkg-shlibdeps finds: the certificate authorities that every https link is
# checked against (libcurl only recommends them).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# Colour emoji in the download rows and Qt's own Persian texts come from the system.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-color-emoji, qt6-translations-l10n")
# The long description; the summary above is its first line in the package.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Velmora files copied course links into one folder tree per course and
downloads them a few at a time, resuming partial files with HTTP ranges,
retrying network failures and recovering when the site expires a course's
links. Its list survives restarts. It runs as one instance with a tray icon
and a Persian right-to-left interface.")

include(CPack)
