# Packages, made by `make package` into dist/:
#   native build:  Debian packages (CPack DEB), one per install component of
#                  cmake/install.cmake: zelvanor (gateway, client, unit), zelvanor-tray,
#                  and the library's libzelvanor1, libzelvanor-dev and python3-zelvanor;
#   Windows build: a plain zip (CPack ZIP) and a per-user NSIS installer
#                  (target zv_windows_installer, packaging/windows/zelvanor.nsi).

include(${CMAKE_CURRENT_LIST_DIR}/install.cmake)

# `cpack` packs what is built already: the Makefile builds zv_programs first, so packaging
# never waits on the unit tests.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

set(ZV_DIST_DIR ${PROJECT_SOURCE_DIR}/dist)
set(CPACK_PACKAGE_NAME zelvanor)
set(CPACK_PACKAGE_VENDOR "Zelvanor team")
set(CPACK_PACKAGE_CONTACT "Zelvanor team <zelvanor@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each Debian package's description begins with its own summary line (CPackDeb leaves the
# summary out when CPACK_PACKAGE_DESCRIPTION_SUMMARY keeps its default).
set(zv_summary "network gateway for configuration tools and devices")
# Debian shows the description as it stands: lines under 80 characters.
set(CPACK_PACKAGE_DESCRIPTION "\
Quorvel is a gateway: configuration clients connect on TCP port 52554 and\n\
exchange framed text messages that it answers or relays, and on every local\n\
IPv4 address it announces itself on UDP port 12390.\n\
quorvel-client talks to it from the command line, and the systemd unit\n\
quorvel.service runs it on headless hosts. The tray supervisor is in the\n\
package zelvanor-tray.")
set(CPACK_OUTPUT_FILE_PREFIX ${ZV_DIST_DIR})
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)

if(WIN32)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${zv_summary}")
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME Zelvanor-${PROJECT_VERSION}-win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)

  find_program(ZV_MAKENSIS makensis)
  set(stage ${CMAKE_CURRENT_BINARY_DIR}/nsis-stage)
  set(nsis_defines -DVERSION=${PROJECT_VERSION} -DSTAGE=${stage}
      -DICON=${PROJECT_SOURCE_DIR}/tray/res/tindrel.ico -DLICENSE=${PROJECT_SOURCE_DIR}/LICENSE
      -DOUTFILE=${ZV_DIST_DIR}/Zelvanor-${PROJECT_VERSION}-setup.exe)
  foreach(program IN LISTS ZV_PACKAGED_PROGRAMS)
    string(TOUPPER ${program} upper)
    string(REPLACE "-" "_" upper ${upper})
    list(APPEND nsis_defines -DWITH_${upper})
  endforeach()
  add_custom_target(zv_windows_installer
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
    COMMAND ${CMAKE_COMMAND} --install ${CMAKE_CURRENT_BINARY_DIR} --prefix ${stage} --strip
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZV_DIST_DIR}
    COMMAND ${ZV_MAKENSIS} -V2 ${nsis_defines} ${PROJECT_SOURCE_DIR}/packaging/windows/zelvanor.nsi
    # A checksum beside it, in sha256sum's format, as CPack writes one beside its packages.
    COMMAND sh -c "sha256sum \"$1\" > \"$1.sha256\"" sh Zelvanor-${PROJECT_VERSION}-setup.exe
    WORKING_DIRECTORY ${ZV_DIST_DIR}
    COMMENT "Windows installer: dist/Zelvanor-${PROJECT_VERSION}-setup.exe"
    VERBATIM)
  add_dependencies(zv_windows_installer zv_programs)
else()
  set(CPACK_GENERATOR DEB)
  # One package per install component, each named after its component. A new package is
  # a component in cmake/install.cmake, its name here, and its description and relations
  # below (CPACK_COMPONENT_<NAME>_DESCRIPTION, CPACK_DEBIAN_<NAME>_PACKAGE_*, the name in
  # capitals).
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL ${ZV_PACKAGE_COMPONENTS})
  foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER ${component} upper)
    set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${component})
  endforeach()
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

  set(CPACK_COMPONENT_ZELVANOR_DESCRIPTION "${zv_summary}\n${CPACK_PACKAGE_DESCRIPTION}")
  # quorvel-client speaks to the gateway through libzelvanor, of the same build: its
  # conversation is the library's. dpkg-shlibdeps finds the library beside the build
  # (packaging/linux/library-depends.cmake) but knows of no package that holds it.
  if(TARGET zelvanor)
    set(CPACK_DEBIAN_ZELVANOR_PACKAGE_DEPENDS "libzelvanor1 (= ${PROJECT_VERSION})")
  endif()
  # The completion is loaded by bash-completion; without it the package works all the same.
  set(CPACK_DEBIAN_ZELVANOR_PACKAGE_RECOMMENDS bash-completion)
  # Maintainer scripts for the gateway's unit, as Debian's own packages have them: the unit
  # is registered but not enabled at install, stopped at removal, unlinked at purge.
  if(TARGET Quorvel)
    set(zv_maint ${PROJECT_SOURCE_DIR}/packaging/linux/maintainer)
    set(CPACK_DEBIAN_ZELVANOR_PACKAGE_CONTROL_EXTRA
        ${zv_maint}/postinst ${zv_maint}/prerm ${zv_maint}/postrm)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
  endif()

  set(CPACK_COMPONENT_ZELVANOR-TRAY_DESCRIPTION "tray supervisor for the Zelvanor gateway\n\
Tindrel keeps the Quorvel gateway running beside an icon in the desktop's\n\
tray: it starts the gateway as the desktop's user, says so when the gateway\n\
has ended, and ends it from the icon's menu. zelvanor-tray starts it from the\n\
applications menu.")
  set(CPACK_DEBIAN_ZELVANOR-TRAY_PACKAGE_SECTION x11)
  # The tray runs the gateway of the same build: any other version may speak otherwise.
  set(CPACK_DEBIAN_ZELVANOR-TRAY_PACKAGE_DEPENDS "zelvanor (= ${PROJECT_VERSION})")
  # The library for tool makers, split as Debian splits a library: the runtime named after
  # its SONAME, the files to build with, and the Python package over it.
  set(zv_lib_pkg ${PROJECT_SOURCE_DIR}/packaging/linux/libzelvanor1)
  set(CPACK_COMPONENT_LIBZELVANOR1_DESCRIPTION
      "client library for the Zelvanor gateway\n\
libzelvanor speaks the protocol of the Quorvel gateway for a tool: it\n\
connects and registers, sends and receives frames, stores and fetches files,\n\
listens to the gateway's announcements and reads its status channel.\n\
This package holds the shared library.")
  set(CPACK_DEBIAN_LIBZELVANOR1_PACKAGE_SECTION libs)
  # shlibs and symbols tell dpkg-shlibdeps what a program built against the library
  # needs; the trigger has the loader's cache rebuilt once per dpkg run.
  set(CPACK_DEBIAN_LIBZELVANOR1_PACKAGE_CONTROL_EXTRA
      ${zv_lib_pkg}/shlibs ${zv_lib_pkg}/symbols ${zv_lib_pkg}/triggers)
  # Its Depends come from packaging/linux/library-depends.cmake, not from CPack's own
  # dpkg-shlibdeps run, which would add maintainer scripts calling ldconfig.
  set(CPACK_DEBIAN_LIBZELVANOR1_PACKAGE_SHLIBDEPS OFF)
  if(TARGET zelvanor)
    file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/packaging/cpack-project.cmake CONTENT "\
set(zv_library \"$<TARGET_FILE:zelvanor>\")
include(\"${PROJECT_SOURCE_DIR}/packaging/linux/library-depends.cmake\")
")
    set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/packaging/cpack-project.cmake)
  endif()

  set(CPACK_COMPONENT_LIBZELVANOR-DEV_DESCRIPTION
      "client library for the Zelvanor gateway (development files)\n\
libzelvanor speaks the protocol of the Quorvel gateway for a tool written in\n\
C or any language that calls C. This package holds what a tool is built with:\n\
the header zelvanor.h, the pkg-config file, the CMake package (target\n\
Zelvanor::zelvanor) and the manual page zelvanor(3).")
  set(CPACK_DEBIAN_LIBZELVANOR-DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_LIBZELVANOR-DEV_PACKAGE_DEPENDS "libzelvanor1 (= ${PROJECT_VERSION})")

  set(CPACK_COMPONENT_PYTHON3-ZELVANOR_DESCRIPTION
      "Python interface to the Zelvanor client library\n\
The Python package zelvanor calls libzelvanor through ctypes: a tool written\n\
in Python connects to the Quorvel gateway, exchanges frames and files, and\n\
reads announcements and the status channel, with the library's own checks.")
  set(CPACK_DEBIAN_PYTHON3-ZELVANOR_PACKAGE_SECTION python)
  # Pure Python, so one package serves every architecture; the library it loads by its
  # SONAME must be the one it was written against.
  set(CPACK_DEBIAN_PYTHON3-ZELVANOR_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_PYTHON3-ZELVANOR_PACKAGE_DEPENDS
      "libzelvanor1 (= ${PROJECT_VERSION}), python3 (>= 3.11)")

  # Permissions as Debian expects them, whatever the umask of the build.
  set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
      OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()

include(CPack)
