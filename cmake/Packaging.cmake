# What is installed besides the two programs, and how CPack packs it all.
#
# `cmake --install` installs the programs and, on Linux, their manual pages
# and documentation under the prefix. CPack packs the same tree: on Linux as
# a Debian package installed to /usr (`cmake --workflow --preset package`
# builds it from a clean tree). The settings before the platform branches
# are shared; each branch sets its generator and what only its platform
# installs.

set(VELMAR_PACKAGE_NAME velmar-converters)
# Where Debian keeps a package's documentation; also used under another prefix.
set(VELMAR_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${VELMAR_PACKAGE_NAME})
# Also named in packaging/debian/copyright and changelog.
set(VELMAR_PACKAGE_MAINTAINER "Velmar payroll data tools team <payroll-tools@velmar.example>")

# A file of the source tree that states the version it belongs to (the
# manual pages, the changelog) must name this one: a stale page would quote
# log lines the tools no longer write. Checked at each configure, which every
# change to such a file causes.
function(velmar_check_version_mentions file pattern)
  set(path ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
  file(READ ${path} text)
  string(REGEX MATCHALL "${pattern}[0-9]+\\.[0-9]+\\.[0-9]+" mentions "${text}")
  if(NOT mentions)
    message(FATAL_ERROR "${file} names no version (${pattern}...)")
  endif()
  foreach(mention IN LISTS mentions)
    string(REGEX MATCH "[0-9.]+$" version "${mention}")
    if(NOT version STREQUAL PROJECT_VERSION)
      message(FATAL_ERROR "${file} names \"${mention}\"; the project is ${PROJECT_VERSION}")
    endif()
  endforeach()
endfunction()

# Installs the files `ARGN` (source-tree paths) to `destination` compressed
# as Debian does: `gzip -9n`, best compression and neither name nor time
# stamp in the header, so that every build gives the same bytes. The files
# are compressed at build time, by the target `name`.
function(velmar_install_gzipped name destination)
  find_program(VELMAR_GZIP gzip REQUIRED)
  set(outputs)
  foreach(file IN LISTS ARGN)
    get_filename_component(base ${file} NAME)
    set(copy ${CMAKE_CURRENT_BINARY_DIR}/gzipped/${name}/${base})
    add_custom_command(
      OUTPUT ${copy}.gz
      COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/${file} ${copy}
      COMMAND ${VELMAR_GZIP} -9nf ${copy}
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${file}
      COMMENT "Compressing ${file}"
      VERBATIM)
    list(APPEND outputs ${copy}.gz)
  endforeach()
  add_custom_target(${name} ALL DEPENDS ${outputs})
  install(FILES ${outputs} DESTINATION ${destination})
endfunction()

set(CPACK_PACKAGE_NAME ${VELMAR_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VELMAR_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "merge payroll exports into Agenda and DATEV LODAS import files")
set(CPACK_PACKAGE_DESCRIPTION
    "Two console tools for payroll bureaus, each started inside a folder of
exports and writing its import files into that folder.
velmar_converter_agenda merges the absence-data files (Fehlzeiten) of each
client and payroll period into one Agenda import file;
velmar_converter_lodas merges the DATEV LODAS files of each tax consultant
and client number into one LODAS import file.

The tools take no arguments, change no input file and replace an import
file only once its successor is complete. Every step is logged to the
console and to log.txt in the folder. Both are statically linked.")
set(CPACK_STRIP_FILES TRUE)
# Directories the packaging creates get the usual mode, whatever the umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# The package is written into the build directory, however cpack is started.
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})

if(WIN32)
  # velmar-converters-0.2.1-win64.zip: a folder holding both programs, the
  # README and the clerk's guide, with Windows line ends so that every
  # editor shows it right.
  configure_file(packaging/windows/HOW-TO-USE.txt ${CMAKE_CURRENT_BINARY_DIR}/HOW-TO-USE.txt
                 @ONLY NEWLINE_STYLE CRLF)
  install(FILES README.md ${CMAKE_CURRENT_BINARY_DIR}/HOW-TO-USE.txt DESTINATION .)
  # Packed by scripts/windows-zip.py rather than CPack, whose zip takes the
  # time of the packing: entries in a fixed order with one fixed date, so
  # that two builds of a commit give the same zip, and SHA256SUMS beside it.
  # `cmake --build --preset windows --target windows_zip` writes both.
  # Debian's python3 (scripts/setup.sh installs it) before any other on the
  # PATH: the compressed bytes are its zlib's.
  find_program(VELMAR_PYTHON3 python3 HINTS /usr/bin REQUIRED)
  set(stage ${CMAKE_BINARY_DIR}/zip-stage/${VELMAR_PACKAGE_NAME}-${PROJECT_VERSION}-win64)
  add_custom_target(
    windows_zip
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_BINARY_DIR}/zip-stage
    # strip writes the time of stripping into a program's header, unless
    # SOURCE_DATE_EPOCH names one: zero, as the linker left it.
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0 ${CMAKE_COMMAND} --install
            ${CMAKE_BINARY_DIR} --prefix ${stage} --strip
    COMMAND ${VELMAR_PYTHON3} ${PROJECT_SOURCE_DIR}/scripts/windows-zip.py ${stage}
            ${CMAKE_BINARY_DIR}/${VELMAR_PACKAGE_NAME}-${PROJECT_VERSION}-win64.zip
    DEPENDS velmar_converter_agenda velmar_converter_lodas
    COMMENT "Packing ${VELMAR_PACKAGE_NAME}-${PROJECT_VERSION}-win64.zip and SHA256SUMS"
    VERBATIM)
  return()
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  velmar_check_version_mentions(man/velmar_converter_agenda.1 "(velmar-converters |version )")
  velmar_check_version_mentions(man/velmar_converter_lodas.1 "(velmar-converters |version )")
  # Only the changelog's first entry is this version's.
  velmar_check_version_mentions(packaging/debian/changelog "^velmar-converters \\(")
  velmar_install_gzipped(velmar_manual_pages ${CMAKE_INSTALL_MANDIR}/man1
                         man/velmar_converter_agenda.1 man/velmar_converter_lodas.1)
  # Debian compresses documentation above 4 KiB, but never the copyright file.
  velmar_install_gzipped(velmar_documentation ${VELMAR_DOC_DIR} README.md SECURITY.md
                         packaging/debian/changelog)
  install(FILES packaging/debian/copyright DESTINATION ${VELMAR_DOC_DIR})
  # A stripped install (`--strip`, and CPack's) also drops the compilers'
  # version notes, as Debian's own stripping does. Runs after the programs
  # are installed: install rules run in the order they are declared.
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      foreach(tool velmar_converter_agenda velmar_converter_lodas)
        execute_process(
          COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
                  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${tool}\"
          COMMAND_ERROR_IS_FATAL ANY)
      endforeach()
    endif()")
  # Lintian's overrides are no use outside the package: a component that
  # `cmake --install` leaves out and CPack adds below.
  install(FILES packaging/debian/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
          RENAME ${VELMAR_PACKAGE_NAME}
          COMPONENT debian
          EXCLUDE_FROM_ALL)

  set(CPACK_GENERATOR DEB)
  set(CPACK_INSTALL_CMAKE_PROJECTS
      "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/"
      "${CMAKE_BINARY_DIR};${PROJECT_NAME};debian;/")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  # velmar-converters_0.2.1_amd64.deb
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VELMAR_PACKAGE_MAINTAINER})
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # dpkg-shlibdeps names the libraries of every dynamically linked program;
  # the static converters have none, so the package depends on nothing.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
