# Installed layout and the Debian package (CPack's DEB generator).
#
#   cpack -G DEB      (in a release build tree; `make deb` does it all)
#
# The package version is the project version; the architecture follows the
# compiler (amd64 natively, armhf with cmake/armhf-toolchain.cmake, arm64
# with cmake/arm64-toolchain.cmake), and
# Depends is computed from the binary's shared libraries by dpkg-shlibdeps.
include(GNUInstallDirs)

set(ZOF_DEPLOY_DIR ${PROJECT_SOURCE_DIR}/deploy)
set(ZOF_GZ_DIR ${PROJECT_BINARY_DIR}/deploy-gz)

# Documentation as Debian ships it: gzip -9, no name or time stamp inside, so
# that two builds give the same bytes. Made at configure time (configure runs
# again when a source changes).
file(MAKE_DIRECTORY ${ZOF_GZ_DIR})
foreach(pair "debian/changelog:changelog.gz" "../README.md:README.md.gz"
             "man/zof.1:zof.1.gz" "man/zof-login.8:zof-login.8.gz")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 src)
  list(GET pair 1 dst)
  get_filename_component(src ${ZOF_DEPLOY_DIR}/${src} ABSOLUTE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
  execute_process(COMMAND gzip -9 -n -c ${src} OUTPUT_FILE ${ZOF_GZ_DIR}/${dst}
                  RESULT_VARIABLE gz_status)
  if(NOT gz_status EQUAL 0)
    message(FATAL_ERROR "gzip of ${src} failed")
  endif()
endforeach()

install(TARGETS zof RUNTIME DESTINATION bin)
install(PROGRAMS ${ZOF_DEPLOY_DIR}/zof-login DESTINATION sbin)
# Units go where Debian 12's systemd and debhelper put them.
install(FILES ${ZOF_DEPLOY_DIR}/systemd/zof.service ${ZOF_DEPLOY_DIR}/systemd/zof@.service
        DESTINATION /lib/systemd/system)
# The settings hold the application hash: root only.
install(FILES ${ZOF_DEPLOY_DIR}/zof.env DESTINATION /etc/zof
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${ZOF_DEPLOY_DIR}/nginx/zof-upstream.conf
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zof/examples/nginx)
install(FILES ${ZOF_GZ_DIR}/changelog.gz ${ZOF_GZ_DIR}/README.md.gz ${ZOF_DEPLOY_DIR}/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zof)
install(FILES ${ZOF_DEPLOY_DIR}/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME zof)
install(FILES ${ZOF_GZ_DIR}/zof.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${ZOF_GZ_DIR}/zof-login.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zof)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(ZOF_DEB_MAINTAINER "zof maintainers <maintainers@users.noreply.c-seed-2bed0e84.example>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${ZOF_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZOF_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP search for links in public Telegram channels")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "zof logs a Telegram user account in over MTProto and answers HTTP requests:
it searches many public channels at once, under a deadline, for messages that
carry links, and replies as JSON or as tab-separated lines, gzip-compressed
when asked.
.
The package holds the service, systemd units for one account (zof.service)
and for one instance per account (zof@.service), the settings template
/etc/zof/zof.env, zof-login for the first login on a terminal, and an nginx
upstream example for several accounts behind one address.")
# Depends: the libraries the binary links, as dpkg-shlibdeps finds them, and
# adduser for the maintainer scripts.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${ZOF_DEPLOY_DIR}/debian/conffiles
    ${ZOF_DEPLOY_DIR}/debian/postinst
    ${ZOF_DEPLOY_DIR}/debian/prerm
    ${ZOF_DEPLOY_DIR}/debian/postrm)
if(CMAKE_CROSSCOMPILING)
  # dpkg would name the build machine's architecture.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
  else()
    message(FATAL_ERROR "no Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
endif()
include(CPack)
