# What an install of Zelvanor puts where. Only the programs whose targets exist are
# installed, so that a tree with an unfinished program still packages.
#   Linux (prefix /usr in the .deb): programs in bin, the tray's launcher, desktop entry and
#     icon, the headless unit and its preset, the Debian documents.
#   Windows: the .exe files side by side at the top, which is how the tray finds the gateway.
# On Linux every file belongs to a component named after the Debian package that ships it
# (cmake/packaging.cmake): zelvanor, the gateway and the client, stands on no GUI library,
# so a host without a desktop installs it alone; zelvanor-tray adds the tray. The library's
# own files (libzelvanor1, libzelvanor-dev, python3-zelvanor) are placed by
# libzelvanor/CMakeLists.txt; each of those packages gets its documents here.

set(ZV_PACKAGED_PROGRAMS)
foreach(program Quorvel Tindrel quorvel-client)
  if(TARGET ${program})
    list(APPEND ZV_PACKAGED_PROGRAMS ${program})
  endif()
endforeach()

# Builds exactly what the packages hold (the unit tests are not needed to package).
add_custom_target(zv_programs)
if(ZV_PACKAGED_PROGRAMS)
  add_dependencies(zv_programs ${ZV_PACKAGED_PROGRAMS})
endif()
# The library for tool makers installs itself (libzelvanor/CMakeLists.txt): it must be built.
if(TARGET zelvanor)
  add_dependencies(zv_programs zelvanor)
endif()

set(zv_pkg_src ${PROJECT_SOURCE_DIR}/packaging)

if(WIN32)
  install(TARGETS ${ZV_PACKAGED_PROGRAMS} RUNTIME DESTINATION .)
  # The Windows user gets a README of their own: installing, the tray, the firewall. It is
  # kept with Unix line ends and gets Windows ones here, so that Notepad shows it right.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${zv_pkg_src}/windows/README-windows.txt)
  file(READ ${zv_pkg_src}/windows/README-windows.txt zv_readme)
  string(REPLACE "\r\n" "\n" zv_readme "${zv_readme}")
  string(REPLACE "\n" "\r\n" zv_readme "${zv_readme}")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/packaging/README.txt "${zv_readme}")
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/README.txt DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
  return()
endif()

include(GNUInstallDirs)
set(ZV_COMPONENT_Quorvel zelvanor)
set(ZV_COMPONENT_quorvel-client zelvanor)
set(ZV_COMPONENT_Tindrel zelvanor-tray)
foreach(program IN LISTS ZV_PACKAGED_PROGRAMS)
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT ${ZV_COMPONENT_${program}})
endforeach()
# A stripped install (the package's) also loses the compiler's .comment and the .note
# section, as Debian's own strip does; the build ID notes stay.
find_program(ZV_OBJCOPY NAMES objcopy)
foreach(program IN LISTS ZV_PACKAGED_PROGRAMS)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${ZV_OBJCOPY}\" --remove-section=.comment --remove-section=.note
                      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}\"
                      COMMAND_ERROR_IS_FATAL ANY)
    endif()" COMPONENT ${ZV_COMPONENT_${program}})
endforeach()

if(TARGET Tindrel)
  install(PROGRAMS ${zv_pkg_src}/linux/zelvanor-tray DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT zelvanor-tray)
  install(FILES ${zv_pkg_src}/linux/zelvanor.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT zelvanor-tray)
  install(FILES ${PROJECT_SOURCE_DIR}/tray/res/tindrel.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/48x48/apps RENAME zelvanor.png
          COMPONENT zelvanor-tray)
endif()

if(TARGET Quorvel)
  install(FILES ${zv_pkg_src}/linux/quorvel.service DESTINATION lib/systemd/system
          COMPONENT zelvanor)
  # `systemctl preset` (and `preset-all`) leaves the gateway off, as the package does: it
  # broadcasts on every local network, so only the administrator turns it on.
  install(FILES ${zv_pkg_src}/linux/50-zelvanor.preset DESTINATION lib/systemd/system-preset
          COMPONENT zelvanor)
endif()

# Debian wants a copyright file and a compressed changelog in each package's doc folder.
# Both are made when the tree is configured, so that a plain `cmake --install` finds them.
configure_file(${zv_pkg_src}/linux/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog
               @ONLY)
execute_process(COMMAND gzip -n -9 -k -f changelog
                WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/packaging COMMAND_ERROR_IS_FATAL ANY)
# Bash completion, where bash-completion looks for it by the command's name.
if(TARGET quorvel-client)
  install(FILES ${zv_pkg_src}/linux/quorvel-client.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME quorvel-client
          COMPONENT zelvanor)
endif()

# The package's README speaks to someone who installed the package, not to a developer.
install(FILES ${zv_pkg_src}/linux/copyright ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz
              ${zv_pkg_src}/linux/README.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zelvanor COMPONENT zelvanor)
# The packages this build makes, one install component each (the packaging takes the list).
set(ZV_PACKAGE_COMPONENTS zelvanor)
if(TARGET Tindrel)
  list(APPEND ZV_PACKAGE_COMPONENTS zelvanor-tray)
endif()
if(TARGET zelvanor)
  list(APPEND ZV_PACKAGE_COMPONENTS libzelvanor1 libzelvanor-dev)
  if(EXISTS ${PROJECT_SOURCE_DIR}/libzelvanor/python/zelvanor)
    list(APPEND ZV_PACKAGE_COMPONENTS python3-zelvanor)
  endif()
endif()
set(zv_doc_packages ${ZV_PACKAGE_COMPONENTS})
list(REMOVE_ITEM zv_doc_packages zelvanor)
foreach(package IN LISTS zv_doc_packages)
  install(FILES ${zv_pkg_src}/linux/copyright ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${package})
endforeach()

# Manual pages, made from their scdoc sources at build time (man1, gzipped as Debian wants
# them). zelvanor-tray is described in Tindrel(1) and gets a link to it.
find_program(ZV_SCDOC scdoc)
if(NOT ZV_SCDOC)
  message(WARNING "scdoc not found: no manual pages (scripts/install-deps installs it)")
  return()
endif()
set(zv_man_dir ${CMAKE_CURRENT_BINARY_DIR}/man)
set(zv_man_pages)
foreach(page IN ITEMS Quorvel Tindrel quorvel-client)
  set(ZV_VERSION ${PROJECT_VERSION})
  configure_file(${PROJECT_SOURCE_DIR}/docs/man/${page}.1.scd ${zv_man_dir}/${page}.1.scd @ONLY)
  add_custom_command(
    OUTPUT ${zv_man_dir}/${page}.1 ${zv_man_dir}/${page}.1.gz
    COMMAND ${ZV_SCDOC} < ${page}.1.scd > ${page}.1
    COMMAND gzip -n -9 -k -f ${page}.1
    DEPENDS ${zv_man_dir}/${page}.1.scd
    WORKING_DIRECTORY ${zv_man_dir}
    VERBATIM)
  list(APPEND zv_man_pages ${zv_man_dir}/${page}.1 ${zv_man_dir}/${page}.1.gz)
endforeach()
add_custom_command(
  OUTPUT ${zv_man_dir}/zelvanor-tray.1.gz
  COMMAND ${CMAKE_COMMAND} -E create_symlink Tindrel.1.gz zelvanor-tray.1.gz
  WORKING_DIRECTORY ${zv_man_dir}
  VERBATIM)
# The library's page (section 3) goes with its development files.
configure_file(${PROJECT_SOURCE_DIR}/docs/man/zelvanor.3.scd ${zv_man_dir}/zelvanor.3.scd @ONLY)
add_custom_command(
  OUTPUT ${zv_man_dir}/zelvanor.3 ${zv_man_dir}/zelvanor.3.gz
  COMMAND ${ZV_SCDOC} < zelvanor.3.scd > zelvanor.3
  COMMAND gzip -n -9 -k -f zelvanor.3
  DEPENDS ${zv_man_dir}/zelvanor.3.scd
  WORKING_DIRECTORY ${zv_man_dir}
  VERBATIM)
list(APPEND zv_man_pages ${zv_man_dir}/zelvanor.3 ${zv_man_dir}/zelvanor.3.gz)
if(TARGET zelvanor)
  install(FILES ${zv_man_dir}/zelvanor.3.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
          COMPONENT libzelvanor-dev)
endif()
add_custom_target(zv_manpages ALL DEPENDS ${zv_man_pages} ${zv_man_dir}/zelvanor-tray.1.gz)
add_dependencies(zv_programs zv_manpages)
foreach(program IN LISTS ZV_PACKAGED_PROGRAMS)
  install(FILES ${zv_man_dir}/${program}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT ${ZV_COMPONENT_${program}})
endforeach()
if(TARGET Tindrel)
  install(FILES ${zv_man_dir}/zelvanor-tray.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT zelvanor-tray)
endif()
