# Installs what a desktop expects beside the two programs (menu entry, icons, AppStream data,
# manual pages, shell completion, licence) and describes the Debian package that CPack builds from it.
#
#   cmake --install build --prefix /usr/local
#   (cd build && cpack)        # quillon_<version>_<arch>.deb

include(GNUInstallDirs)

set(quillon_data ${PROJECT_SOURCE_DIR}/data)
# Who answers for the package; also the signature of the changelog's entries.
set(QUILLON_MAINTAINER "The Quillon developers <quillon@users.noreply.github.com>")

# The menu entry, the AppStream data and the icons are the window's: a build without it
# (QUILLON_GUI=OFF) installs none of them, nor a menu entry that would start nothing.
set(quillon_programs quillon-convert)
if(QUILLON_GUI)
  list(PREPEND quillon_programs quillon)
  install(FILES ${quillon_data}/${QUILLON_APP_ID}.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  # The AppStream data names the release from the project's version and date.
  configure_file(${quillon_data}/${QUILLON_APP_ID}.metainfo.xml.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${QUILLON_APP_ID}.metainfo.xml @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${QUILLON_APP_ID}.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

  # The desktop looks an icon up by the name in the desktop entry, so both sizes carry the app
  # id.
  install(FILES ${quillon_data}/icons/quillon.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
          RENAME ${QUILLON_APP_ID}.svg)
  # The 32 x 32 picture is the window's own application icon; it lives with the window's code.
  install(FILES ${PROJECT_SOURCE_DIR}/ui/icons/quillon-32.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps
          RENAME ${QUILLON_APP_ID}.png)
endif()

# Shell completion of quillon-convert, where each shell looks for it: bash-completion loads its
# file when the command is first completed, fish its vendor file. zsh reads site-functions below
# /usr/local, but Debian's zsh reads a package's from vendor-completions, and the prefix is only
# known as the install runs (CPack installs into /usr below its own DESTDIR).
install(FILES ${quillon_data}/completion/quillon-convert.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME quillon-convert)
install(FILES ${quillon_data}/completion/quillon-convert.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(quillon_zsh_dir vendor-completions)
  else()
    set(quillon_zsh_dir site-functions)
  endif()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/zsh/\${quillon_zsh_dir}\"
       TYPE FILE FILES \"${quillon_data}/completion/_quillon-convert\")")

# The changelog's newest entry carries the release's version and date, signed in the form
# Debian's tools read: " -- Name <address>  Mon, 21 Dec 2026 00:00:00 +0000". The weekday is
# worked out from the date (Sakamoto's method), as CMake only formats the current time.
string(REGEX MATCH "^([0-9]+)-([0-9]+)-([0-9]+)$" quillon_date_ok "${QUILLON_RELEASE_DATE}")
if(NOT quillon_date_ok)
  message(FATAL_ERROR "QUILLON_RELEASE_DATE must read YYYY-MM-DD, not '${QUILLON_RELEASE_DATE}'")
endif()
set(quillon_day_text ${CMAKE_MATCH_3})
math(EXPR quillon_year "${CMAKE_MATCH_1}")
math(EXPR quillon_month "1${CMAKE_MATCH_2} - 100")
math(EXPR quillon_day "1${CMAKE_MATCH_3} - 100")
set(quillon_y ${quillon_year})
if(quillon_month LESS 3)
  math(EXPR quillon_y "${quillon_y} - 1")
endif()
set(quillon_month_offsets 0 3 2 5 0 3 5 1 4 6 2 4)
math(EXPR quillon_index "${quillon_month} - 1")
list(GET quillon_month_offsets ${quillon_index} quillon_offset)
math(EXPR quillon_weekday
     "(${quillon_y} + ${quillon_y} / 4 - ${quillon_y} / 100 + ${quillon_y} / 400 + ${quillon_offset} + ${quillon_day}) % 7")
set(quillon_weekdays Sun Mon Tue Wed Thu Fri Sat)
set(quillon_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(GET quillon_weekdays ${quillon_weekday} quillon_weekday_name)
list(GET quillon_months ${quillon_index} quillon_month_name)
set(QUILLON_RELEASE_DATE_RFC2822
    "${quillon_weekday_name}, ${quillon_day_text} ${quillon_month_name} ${quillon_year} 00:00:00 +0000")

# Manual pages and the changelog go in compressed, as Debian ships them; -n keeps the archive
# free of a time stamp so that two builds give the same package. The manual pages name the
# release in their heading.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(quillon_compressed)
function(quillon_compress source output)
  configure_file(${source} ${output} @ONLY)
  add_custom_command(
    OUTPUT ${output}.gz
    COMMAND ${GZIP_PROGRAM} -9nkf ${output}
    DEPENDS ${output}
    COMMENT "Compressing ${output}"
    VERBATIM)
  set(quillon_compressed ${quillon_compressed} ${output}.gz PARENT_SCOPE)
endfunction()
foreach(page ${quillon_programs})
  quillon_compress(${quillon_data}/man/${page}.1 ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.1)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
# A version without a Debian revision makes this a native package, whose changelog is
# changelog.gz.
quillon_compress(${quillon_data}/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog)
add_custom_target(compressed_docs ALL DEPENDS ${quillon_compressed})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quillon)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quillon
        RENAME copyright)

# The compiler's version notes (.comment) are of no use in a shipped program; Debian's packaging
# tools drop them, and so does our install, after CPack's strip.
foreach(program ${quillon_programs})
  if(TARGET ${program})
    install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}\"
                    COMMAND_ERROR_IS_FATAL ANY)")
  endif()
endforeach()

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillon)
set(CPACK_PACKAGE_VENDOR "The Quillon developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "turn a folder's BMP images into JPEG files")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUILLON_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# CPack puts the summary on the first line; this is the long description below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Quillon is a small window that lists a folder's BMP files, previews a
selected BMP or JPEG image and converts every listed BMP file into a
baseline JFIF file at quality 70 beside it. It reads 1, 4, 8, 16, 24 and
32 bits per pixel, bit fields, RLE8 and RLE4, and replaces a JPEG file
only once its new contents are complete.
.
The package also holds quillon-convert, the same conversion on the
command line for scripts and large batches, on all processor cores.")
# The fixed layout is drawn for Liberation Sans's widths: with another face the captions no
# longer fit their places. Qt draws the window's icon at sizes other than 32 x 32 from the SVG
# picture with the icon engine of libqt6svg6, a plug-in that dpkg-shlibdeps cannot see.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-liberation | fonts-liberation2, libqt6svg6")
# dpkg-shlibdeps reads the libraries the programs link against (Qt 6, libjpeg-turbo, the C and
# C++ runtimes) and names the packages that provide them, with the versions needed.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
