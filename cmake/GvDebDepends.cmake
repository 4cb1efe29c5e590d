# CPack project options: the package's Depends from dpkg-shlibdeps over the
# host and the payload's members (which travel inside app.gvp, where CPack's
# own scan would not see them). Run by cpack with GV_SHLIBDEPS_FILES and
# GV_SHLIBDEPS_WORK set.

if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_DEBIAN_PACKAGE_DEPENDS)
  file(REMOVE_RECURSE "${GV_SHLIBDEPS_WORK}")
  file(MAKE_DIRECTORY "${GV_SHLIBDEPS_WORK}/debian")
  file(WRITE "${GV_SHLIBDEPS_WORK}/debian/control" "")
  execute_process(COMMAND dpkg-shlibdeps -O ${GV_SHLIBDEPS_FILES}
                  WORKING_DIRECTORY "${GV_SHLIBDEPS_WORK}"
                  OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0 OR NOT _out MATCHES "shlibs:Depends=")
    message(FATAL_ERROR "dpkg-shlibdeps failed: ${_err}")
  endif()
  string(REGEX REPLACE ".*shlibs:Depends=([^\n]*).*" "\\1" _depends "${_out}")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${_depends}")
endif()
