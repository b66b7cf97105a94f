# Installation and the Debian package.
#
# `cmake --install` lays out what a machine needs to run encore: the two
# programs (their rules sit beside their targets in src/ and tools/), the
# systemd unit, the documents and the demo assets, which make a working
# assets/ directory for a first try. `cpack` in a build directory turns the
# same layout, under /usr, into a .deb; scripts/package-check builds and
# tries it.

include(GNUInstallDirs)

install(FILES deploy/systemd/encore.service DESTINATION lib/systemd/system)
install(FILES README.md LICENSE CHANGELOG.md docs/operations.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# What a Debian package must carry besides the programs: the licence in the
# machine-readable form, the package's own changelog (a native package's,
# hence changelog.gz), the manual pages, and the reasons for the lintian
# tags that are deliberate (deploy/debian/lintian-overrides says why).
install(FILES deploy/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES deploy/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME encore)
# The service's settings, commented, where operators look for them; the unit
# reads the file (EnvironmentFile=-/etc/default/encore). An absolute path
# under every prefix: the unit names it so.
install(FILES deploy/debian/default DESTINATION /etc/default RENAME encore)

# Manual pages and the changelog go in compressed, as Debian wants them:
# gzip -n leaves the name and time out, so the same sources give the same
# bytes.
find_program(ENCORE_GZIP gzip REQUIRED)
set(encore_compressed_dir ${CMAKE_BINARY_DIR}/compressed)
set(encore_compressed)
foreach(source docs/man/encore.1 docs/man/encore-upload.1 deploy/debian/changelog)
  get_filename_component(name ${source} NAME)
  set(output ${encore_compressed_dir}/${name}.gz)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${encore_compressed_dir}
    COMMAND ${ENCORE_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/${source} > ${output}
    DEPENDS ${PROJECT_SOURCE_DIR}/${source}
    VERBATIM)
  list(APPEND encore_compressed ${output})
endforeach()
add_custom_target(encore_compressed_docs ALL DEPENDS ${encore_compressed})
install(FILES ${encore_compressed_dir}/encore.1.gz ${encore_compressed_dir}/encore-upload.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${encore_compressed_dir}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
# share/encore/demo-assets/{flag.mp3,music/}: copy it to assets/ under the
# service's working directory to try it.
install(DIRECTORY demo/assets/ DESTINATION ${CMAKE_INSTALL_DATADIR}/encore/demo-assets)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME encore)
set(CPACK_PACKAGE_VENDOR "The encore authors")
# Debian wants a name and a mail address; a packager sets their own with
# -DENCORE_PACKAGE_MAINTAINER="Name <address>".
set(ENCORE_PACKAGE_MAINTAINER "The encore authors <encore@example.org>"
    CACHE STRING "The Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${ENCORE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP back end of the music player")
set(CPACK_PACKAGE_DESCRIPTION
    "encore answers a music player's metrics uploads with an MP3: a random track,\nor a special file when the uploaded player actions reproduce the calibration\nsequence. It is a small HTTP/1.1 server with an access log on standard output.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # encore_0.9.0_amd64.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ENCORE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Without a MIME database .mp3 files would be sniffed, not named: media-types
# maps .mp3 to audio/mpeg.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS media-types)
# The binaries keep their debug information (line tables, -g1): the stack
# text of a recovery report reads file and line from it. lintian's
# unstripped-binary-or-object is overridden for that reason.
set(CPACK_STRIP_FILES OFF)
# The maintainer scripts (systemd learns of the unit on install and forgets
# it on removal; a removal stops the service, an upgrade restarts it, a
# purge removes its enablement) and the conffile list, so that dpkg keeps an
# operator's /etc/default/encore over upgrades and removes it on purge.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/deploy/debian/postinst ${PROJECT_SOURCE_DIR}/deploy/debian/prerm
    ${PROJECT_SOURCE_DIR}/deploy/debian/postrm ${PROJECT_SOURCE_DIR}/deploy/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Dependencies: dpkg-shlibdeps (dpkg-dev) reads them, versions included,
# from the binaries themselves; without it, the libraries `ldd` shows on
# Debian 12 besides libc.
find_program(ENCORE_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(ENCORE_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libc6, libstdc++6, libgcc-s1, libfmt9, libutf8proc2, libboost-context1.74.0, libboost-stacktrace1.74.0, liburing2, libssl3, libnghttp2-14")
endif()

include(CPack)
