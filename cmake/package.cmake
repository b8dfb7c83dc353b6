# The Debian packages scripts/package builds: vorn-helper for the guest, vorn-host for development
# and test machines. Paths below are relative to /usr unless absolute.
set(VORN_MAINTAINER "vorn-helper developers <vorn-helper@example.org>" CACHE STRING
  "the packages' Maintainer field")

# Debian wants a changelog whose newest entry is the package's version.
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/changelog newest LIMIT_COUNT 1)
if(NOT newest MATCHES "^vorn-helper \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the newest entry must be version ${PROJECT_VERSION}")
endif()
set(pkg ${CMAKE_BINARY_DIR}/pkg)
file(MAKE_DIRECTORY ${pkg}/shims)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog)
execute_process(COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/packaging/changelog
  OUTPUT_FILE ${pkg}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
# Relative, so the shims hold wherever the package is unpacked.
file(CREATE_LINK ../../../bin/vorn-helper ${pkg}/shims/rm SYMBOLIC)
file(CREATE_LINK ../../../bin/vorn-helper ${pkg}/shims/mv SYMBOLIC)

install(TARGETS vorn-helper DESTINATION bin COMPONENT helper)
install(PROGRAMS packaging/vorn-helper-links DESTINATION bin COMPONENT helper)
install(DIRECTORY ${pkg}/shims DESTINATION lib/vorn-helper COMPONENT helper)
install(FILES packaging/vorn-helper.service packaging/vorn-helper.path
  DESTINATION /lib/systemd/system COMPONENT helper)
install(FILES packaging/copyright ${pkg}/changelog.gz DESTINATION share/doc/vorn-helper COMPONENT helper)
install(FILES ${CMAKE_BINARY_DIR}/man/vorn-helper.8.gz DESTINATION share/man/man8 COMPONENT helper)
install(FILES ${CMAKE_BINARY_DIR}/man/vorn-helper-links.1.gz DESTINATION share/man/man1 COMPONENT helper)
if(TARGET vorn-host)
  install(TARGETS vorn-host DESTINATION bin COMPONENT host)
  install(FILES ${CMAKE_BINARY_DIR}/man/vorn-host.1.gz DESTINATION share/man/man1 COMPONENT host)
  install(FILES packaging/copyright ${pkg}/changelog.gz DESTINATION share/doc/vorn-host COMPONENT host)
endif()

# cpack installs only the programs and man pages scripts/package builds; not every test.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorn-helper)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VORN_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_HELPER_PACKAGE_NAME vorn-helper)
# fusermount3 clears a dead mount; the libraries come from the binaries' own needs.
set(CPACK_DEBIAN_HELPER_PACKAGE_DEPENDS fuse3)
set(CPACK_DEBIAN_HELPER_DESCRIPTION "guest helper that mounts Vorn's base tree at /vorn
vorn-helper runs in a guest beside Vorn. It mounts a FUSE file system that
shows Vorn's base tree with a writable in-memory overlay on top, stands in
for rm and mv through the shims in /usr/lib/vorn-helper/shims, and forwards
Vorn's tools (links made by vorn-helper-links) to Vorn. The service
vorn-helper.service mounts /vorn once Vorn's socket exists.")
set(CPACK_DEBIAN_HELPER_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/postinst ${CMAKE_SOURCE_DIR}/packaging/prerm ${CMAKE_SOURCE_DIR}/packaging/postrm)

set(CPACK_DEBIAN_HOST_PACKAGE_NAME vorn-host)
set(CPACK_DEBIAN_HOST_DESCRIPTION "development host that serves a directory to vorn-helper
vorn-host stands in for Vorn on a development or test machine: it serves a
local directory as the base tree over the helper's socket, runs a few
built-in tools, pushes invalidations for changes and asks the mounted helper
questions from a shell.")

include(CPack)
cpack_add_component(helper)
cpack_add_component(host)
