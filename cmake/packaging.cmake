# Installation and the Debian package: the two programs, their manual pages, the docs
# and the systemd unit of the server. Included at the end of the top-level CMakeLists.txt,
# after every target exists.
#
#   cmake --install build --prefix P     installs into P (bin/, share/man/, share/doc/,
#                                        lib/systemd/system/)
#   cpack -G DEB                         in the build folder: kq7com_VERSION_ARCH.deb
#
# At run time the programs need only the shared libraries they link (the C and C++
# runtime and what the code links besides); the package's dependencies come from
# dpkg-shlibdeps.
include(GNUInstallDirs)

# The release number is the project's, which the programs report too: one place to change it.
set(KQ7_VERSION ${PROJECT_VERSION})

set(kq7_packaging ${PROJECT_SOURCE_DIR}/packaging)

install(TARGETS kq7com kq7com-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages and the changelog go out compressed, as Debian wants them: gzip -9n keeps
# no name or time stamp, so the same sources give the same bytes.
find_program(KQ7_GZIP gzip REQUIRED)
set(kq7_compressed)
function(kq7_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${KQ7_GZIP} -9nc ${source} > ${output}
    DEPENDS ${source}
    COMMENT "Compressing ${output}"
    VERBATIM)
  set(kq7_compressed ${kq7_compressed} ${output} PARENT_SCOPE)
endfunction()
set(kq7_gz ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${kq7_gz})
kq7_gzip(${kq7_packaging}/man/kq7com.1 ${kq7_gz}/kq7com.1.gz)
kq7_gzip(${kq7_packaging}/man/kq7com-server.8 ${kq7_gz}/kq7com-server.8.gz)
kq7_gzip(${kq7_packaging}/changelog ${kq7_gz}/changelog.gz)
add_custom_target(kq7_compressed_docs ALL DEPENDS ${kq7_compressed})

install(FILES ${kq7_gz}/kq7com.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${kq7_gz}/kq7com-server.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${kq7_packaging}/copyright ${kq7_gz}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/server/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
        RENAME README.server.md)

# The unit names the server by its installed path, which is known only when installing
# (cmake --install --prefix, or cpack), so it is written then.
install(CODE "
  set(KQ7_UNIT_TEMPLATE \"${kq7_packaging}/kq7com-server.service.in\")
  set(KQ7_UNIT_STAGING \"${PROJECT_BINARY_DIR}/packaging/unit\")
  set(KQ7_INSTALL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/install_unit.cmake\")
")

# The manual pages are lint-free and each program's --help lists the options its page
# does.
if(KQ7_BUILD_TESTS)
  add_test(NAME manual_pages
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/check_manpages.sh
            $<TARGET_FILE:kq7com> $<TARGET_FILE:kq7com-server>)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kq7com)
set(CPACK_PACKAGE_VERSION ${KQ7_VERSION})
set(CPACK_PACKAGE_CONTACT "KQ7Com developers <maintainers@kq7com.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "terminal chat client for a strategy game's community server")
# CPack puts the summary first and indents each line of this; an empty line becomes " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "KQ7Com connects to the community server of an online strategy game (TCP port
9002 by default): chat with the other users, pass commands to the server,
list the users, download files, and log into a game account to watch its
resource totals.

The package also holds kq7com-server, a small local server speaking the same
protocol, with a confined systemd service that is installed but not enabled.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# DESTDIR staging keeps the install prefix /usr while packaging, which the unit needs.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
