# Read by cpack (CPACK_PROJECT_CONFIG_FILE) before it packs: the Depends of libzelvanor1,
# found by dpkg-shlibdeps from the built library (zv_library). CPack finds them itself
# only by also writing a postinst and a postrm that call ldconfig, which the package's
# trigger does instead, once per dpkg run, as Debian wants.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(zv_work ${CPACK_TOPLEVEL_DIRECTORY}/libzelvanor1-depends)
# dpkg-shlibdeps wants to run beside a debian/control; what it holds does not matter here.
file(REMOVE_RECURSE ${zv_work})
file(WRITE ${zv_work}/debian/control "")
execute_process(COMMAND dpkg-shlibdeps -O ${zv_library}
                WORKING_DIRECTORY ${zv_work}
                OUTPUT_VARIABLE zv_out ERROR_VARIABLE zv_err RESULT_VARIABLE zv_rc
                OUTPUT_STRIP_TRAILING_WHITESPACE)
file(REMOVE_RECURSE ${zv_work})
if(NOT zv_rc EQUAL 0 OR NOT zv_out MATCHES "^shlibs:Depends=(.+)$")
  message(FATAL_ERROR "dpkg-shlibdeps found no dependencies of ${zv_library}: ${zv_err}")
endif()
set(CPACK_DEBIAN_LIBZELVANOR1_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
# The programs of the other packages (quorvel-client) link the library: dpkg-shlibdeps must
# find it in the build to read what it needs in turn. The package that holds it is named
# in their Depends (cmake/packaging.cmake).
get_filename_component(zv_library_dir ${zv_library} DIRECTORY)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${zv_library_dir})
